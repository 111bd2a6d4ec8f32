#include "ui/window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>
#include <imgui.h>

#include "core/app_state.h"
#include "core/log.h"
#include "platform/dialogs.h"
#include "ui/draw_window.h"
#include "ui/fonts.h"
#include "ui/repaint.h"
#include "ui/theme.h"

namespace launcher::ui {
namespace {

// At most this many frames per second while something animates, for
// displays that do not pace swaps (Xvfb).
constexpr double MAX_FRAME_RATE = 60.0;
// Frames drawn after each wake-up, so ImGui sees the end of a quick click.
constexpr int FRAMES_AFTER_WAKE = 2;

// GLFW reports errors through a callback; the last description, for the
// caller of the call that failed.
std::string g_glfw_error;
// Whether glfwPostEmptyEvent may be called: a detached patch worker can
// outlive the window.
std::atomic<bool> g_glfw_alive{false};

void on_glfw_error(int code, const char* description) {
    g_glfw_error = fmt::format("{} (GLFW error {:#x})", description ? description : "unknown", code);
}

Error glfw_error(std::string_view what) {
    return Error::msg(g_glfw_error.empty() ? std::string(what) : fmt::format("{}: {}", what, g_glfw_error));
}

// Owns GLFW's initialisation.
struct GlfwSession {
    GlfwSession() = default;
    ~GlfwSession() {
        g_glfw_alive = false;
        glfwTerminate();
    }
    GlfwSession(const GlfwSession&) = delete;
    GlfwSession& operator=(const GlfwSession&) = delete;
};

struct WindowDeleter {
    void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};
using WindowPtr = std::unique_ptr<GLFWwindow, WindowDeleter>;

// Owns the ImGui context and its two back ends.
struct ImGuiSession {
    bool glfw_backend = false, gl_backend = false;
    ImGuiSession() { ImGui::CreateContext(); }
    ~ImGuiSession() {
        if (gl_backend)
            ImGui_ImplOpenGL3_Shutdown();
        if (glfw_backend)
            ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext();
    }
    ImGuiSession(const ImGuiSession&) = delete;
    ImGuiSession& operator=(const ImGuiSession&) = delete;
};

// Every colour reaches the GPU premultiplied, so blend that way. The
// OpenGL back end sets straight-alpha blending before it draws; this
// callback, first in every draw list, replaces it.
void set_premultiplied_blend(const ImDrawList*, const ImDrawCmd*) { glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA); }

void blend_premultiplied(ImDrawData* draw_data) {
    for (int i = 0; i < draw_data->CmdListsCount; ++i) {
        ImVector<ImDrawCmd>& commands = draw_data->CmdLists[i]->CmdBuffer;
        ImDrawCmd callback;
        callback.UserCallback = set_premultiplied_blend;
        if (!commands.empty())
            callback.ClipRect = commands[0].ClipRect;
        commands.insert(commands.begin(), callback);
    }
}

// The font atlas is white with coverage in alpha; premultiplied, the colour
// channels carry the coverage too. Done before the back end uploads it.
void premultiply_font_atlas(ImGuiIO& io) {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height * 4; i < n; i += 4) {
        const unsigned a = pixels[i + 3];
        for (std::size_t c = 0; c < 3; ++c)
            pixels[i + c] = static_cast<unsigned char>((pixels[i + c] * a + 127) / 255);
    }
}

void draw_frame(GLFWwindow* window, LauncherApp& app) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();

    poll_worker(app);
    const WindowCommands commands = draw_window(app);

    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    ImDrawData* draw_data = ImGui::GetDrawData();
    blend_premultiplied(draw_data);
    ImGui_ImplOpenGL3_RenderDrawData(draw_data);
    glfwSwapBuffers(window);

    if (commands.drag_anchor) {
        // A frameless window moves itself: keep the anchor under the pointer.
        double cursor_x = 0, cursor_y = 0;
        int x = 0, y = 0;
        glfwGetCursorPos(window, &cursor_x, &cursor_y);
        glfwGetWindowPos(window, &x, &y);
        const int dx = static_cast<int>(std::lround(cursor_x - commands.drag_anchor->x));
        const int dy = static_cast<int>(std::lround(cursor_y - commands.drag_anchor->y));
        if (dx != 0 || dy != 0)
            glfwSetWindowPos(window, x + dx, y + dy);
    }
    if (commands.minimise)
        glfwIconifyWindow(window);
    if (commands.close)
        glfwSetWindowShouldClose(window, GLFW_TRUE);
}

} // namespace

Result<void> run_window(const Image& icon, AppServices services) {
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit())
        return glfw_error("cannot start the window system");
    GlfwSession glfw;
    g_glfw_alive = true;

    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
    WindowPtr window(glfwCreateWindow(WINDOW_WIDTH, WINDOW_HEIGHT, WINDOW_TITLE, nullptr, nullptr));
    if (!window)
        return glfw_error("cannot create the window");
    GLFWimage glfw_icon{icon.width, icon.height, const_cast<unsigned char*>(icon.rgba.data())};
    glfwSetWindowIcon(window.get(), 1, &glfw_icon);
    glfwMakeContextCurrent(window.get());
    glfwSwapInterval(1);

    ImGuiSession imgui;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr; // nothing of the toolkit's is kept between runs
    io.LogFilename = nullptr;
    apply_theme(ImGui::GetStyle());
    load_fonts(io);
    premultiply_font_atlas(io);
    if (!ImGui_ImplGlfw_InitForOpenGL(window.get(), true))
        return glfw_error("cannot connect ImGui to the window");
    imgui.glfw_backend = true;
    if (!ImGui_ImplOpenGL3_Init("#version 150"))
        return Error::msg("cannot set up the OpenGL renderer");
    imgui.gl_backend = true;

    services.repaint = [] {
        if (g_glfw_alive)
            glfwPostEmptyEvent();
    };
    services.pick_folder = [](const std::filesystem::path& start) {
        return platform::pick_folder("Choose install folder", start);
    };
    LauncherApp app = make_launcher_app(std::move(services));
    Textures textures = Textures::load();
    textures.assign_to(app);

    using Clock = std::chrono::steady_clock;
    const auto frame_interval = std::chrono::duration<double>(1.0 / MAX_FRAME_RATE);
    auto last_frame = Clock::now();
    bool animating = false;
    bool first_frame = true;
    int frames_left = FRAMES_AFTER_WAKE;
    while (!glfwWindowShouldClose(window.get())) {
        if (animating) {
            // Paced by the swap where there is vsync, by this wait elsewhere;
            // input still wakes it early.
            const auto wait = std::chrono::duration<double>(last_frame + frame_interval - Clock::now()).count();
            if (wait > 0)
                glfwWaitEventsTimeout(wait);
            else
                glfwPollEvents();
            frames_left = FRAMES_AFTER_WAKE;
        } else if (frames_left > 0) {
            glfwPollEvents();
            --frames_left;
        } else {
            glfwWaitEvents();
            frames_left = FRAMES_AFTER_WAKE;
        }
        last_frame = Clock::now();
        draw_frame(window.get(), app);
        if (first_frame) {
            log::app().debug("first frame drawn");
            first_frame = false;
        }
        animating = frame_requested();
    }
    return {};
}

} // namespace launcher::ui
