// The GLFW window, its OpenGL context and the run loop.

#include "ui/window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <fmt/format.h>
#include <imgui.h>

#include "app/app_state.h"
#include "base/log.h"
#include "platform/dialogs.h"
#include "ui/damage.h"
#include "ui/draw_window.h"
#include "ui/fonts.h"
#include "ui/key_presses.h"
#include "ui/partial_present.h"
#include "ui/repaint.h"
#include "ui/theme.h"

namespace launcher::ui {
namespace {

// At most this many frames per second, whatever asks for them: animations,
// input, the patch worker's events. Displays that pace swaps may allow
// fewer; Xvfb paces none.
constexpr double MAX_FRAME_RATE = 60.0;
// Frames drawn after each wake-up, so ImGui sees the end of a quick click.
constexpr int FRAMES_AFTER_WAKE = 2;

// GLFW reports errors through a callback; the last description, for the
// caller of the call that failed.
std::string g_glfw_error;

void on_glfw_error(int code, const char* description) {
    g_glfw_error = fmt::format("{} (GLFW error {:#x})", description ? description : "unknown", code);
}

Error glfw_error(std::string_view what) {
    return Error::msg(g_glfw_error.empty() ? std::string(what) : fmt::format("{}: {}", what, g_glfw_error));
}

// Owns GLFW's initialisation.
struct GlfwSession {
    GlfwSession() = default;
    ~GlfwSession() { glfwTerminate(); }
    GlfwSession(const GlfwSession&) = delete;
    GlfwSession& operator=(const GlfwSession&) = delete;
};

struct WindowDeleter {
    void operator()(GLFWwindow* window) const { glfwDestroyWindow(window); }
};
using WindowPtr = std::unique_ptr<GLFWwindow, WindowDeleter>;

// Owns the ImGui context and its two back ends; the font atlas is the
// caller's and must outlive it.
struct ImGuiSession {
    bool glfw_backend = false, gl_backend = false;
    explicit ImGuiSession(ImFontAtlas* fonts) { ImGui::CreateContext(fonts); }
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
void premultiply_font_atlas(ImFontAtlas& atlas) {
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
    for (std::size_t i = 0, n = static_cast<std::size_t>(width) * height * 4; i < n; i += 4) {
        const unsigned a = pixels[i + 3];
        for (std::size_t c = 0; c < 3; ++c)
            pixels[i + c] = static_cast<unsigned char>((pixels[i + c] * a + 127) / 255);
    }
}

// What the window needs that takes CPU time but no window: the font atlas,
// baked and premultiplied, and the decoded artwork. Made on a thread of its
// own while the window system opens the window and its GL context, which
// takes longest of all.
struct Prepared {
    std::unique_ptr<ImFontAtlas> fonts;
    Artwork artwork;
};

Prepared prepare() {
    Prepared prepared{std::make_unique<ImFontAtlas>(), Artwork::decode()};
    add_fonts(*prepared.fonts);
    premultiply_font_atlas(*prepared.fonts);
    return prepared;
}

// Set when the window system needs the window's pixels again (an expose
// after the window was covered or minimised).
bool g_refresh_needed = true;

void on_refresh(GLFWwindow*) { g_refresh_needed = true; }

// The keys the window uses itself, as they are pressed (and repeated while
// held), for the next frame.
void on_key(GLFWwindow*, int key, int, int action, int mods) {
    if (action != GLFW_PRESS && action != GLFW_REPEAT)
        return;
    switch (key) {
    case GLFW_KEY_TAB:
        note_key_press((mods & GLFW_MOD_SHIFT) != 0 ? KeyPress::ShiftTab : KeyPress::Tab);
        break;
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER:
    case GLFW_KEY_SPACE:
        if (action == GLFW_PRESS)
            note_key_press(KeyPress::Activate);
        break;
    case GLFW_KEY_ESCAPE:
        if (action == GLFW_PRESS)
            note_key_press(KeyPress::Escape);
        break;
    case GLFW_KEY_UP:
        note_key_press(KeyPress::Up);
        break;
    case GLFW_KEY_DOWN:
        note_key_press(KeyPress::Down);
        break;
    default:
        break;
    }
}

// Set by the patch worker's thread when it posts a wake-up, cleared by the
// loop before a frame takes in the worker's events: one wake-up is pending
// at most, however fast the events come. An event sent after the clear
// posts again; one sent before it is in the channel when the frame reads it.
std::atomic<bool> g_wake_pending{false};

void wake_from_worker() {
    if (!g_wake_pending.exchange(true))
        glfwPostEmptyEvent();
}

// The off-screen copy of the window's pixels. Frames repaint only the part
// of it that changed (ui/damage.h) and then copy all of it to the window,
// whose back buffer holds nothing useful after a swap.
class Canvas {
public:
    Canvas() {
        auto load = [](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(glfwGetProcAddress(name));
            return fn != nullptr;
        };
        m_loaded = load(m_gen_framebuffers, "glGenFramebuffers") &&
                   load(m_delete_framebuffers, "glDeleteFramebuffers") &&
                   load(m_bind_framebuffer, "glBindFramebuffer") &&
                   load(m_framebuffer_texture, "glFramebufferTexture2D") &&
                   load(m_check_status, "glCheckFramebufferStatus") && load(m_blit, "glBlitFramebuffer");
    }
    ~Canvas() { release(); }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Makes the canvas width × height; true when it had to be made anew
    // (its pixels are then undefined). Without framebuffer objects the
    // canvas stays unusable and frames are drawn straight to the window.
    bool fit(int width, int height) {
        if (!m_loaded || (m_framebuffer != 0 && width == m_width && height == m_height))
            return false;
        release();
        if (width <= 0 || height <= 0)
            return true;
        glGenTextures(1, &m_texture);
        glBindTexture(GL_TEXTURE_2D, m_texture);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        m_gen_framebuffers(1, &m_framebuffer);
        m_bind_framebuffer(GL_FRAMEBUFFER, m_framebuffer);
        m_framebuffer_texture(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_texture, 0);
        const bool complete = m_check_status(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        m_bind_framebuffer(GL_FRAMEBUFFER, 0);
        if (!complete) {
            release();
            m_loaded = false;
            return true;
        }
        m_width = width;
        m_height = height;
        return true;
    }

    bool usable() const { return m_framebuffer != 0; }

    // Directs drawing into the canvas (or, with 0, the window).
    void bind(bool canvas) { m_bind_framebuffer(GL_FRAMEBUFFER, canvas ? m_framebuffer : 0); }

    // Copies the canvas to the window's back buffer.
    void present() {
        m_bind_framebuffer(GL_READ_FRAMEBUFFER, m_framebuffer);
        m_bind_framebuffer(GL_DRAW_FRAMEBUFFER, 0);
        m_blit(0, 0, m_width, m_height, 0, 0, m_width, m_height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        m_bind_framebuffer(GL_FRAMEBUFFER, 0);
    }

private:
    void release() {
        if (m_framebuffer != 0)
            m_delete_framebuffers(1, &m_framebuffer);
        if (m_texture != 0)
            glDeleteTextures(1, &m_texture);
        m_framebuffer = m_texture = 0;
        m_width = m_height = 0;
    }

    PFNGLGENFRAMEBUFFERSPROC m_gen_framebuffers = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC m_delete_framebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC m_bind_framebuffer = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC m_framebuffer_texture = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC m_check_status = nullptr;
    PFNGLBLITFRAMEBUFFERPROC m_blit = nullptr;
    bool m_loaded = false;
    GLuint m_framebuffer = 0, m_texture = 0;
    int m_width = 0, m_height = 0;
};

// How frames reach the window.
enum class Presenting {
    // Drawn into the back buffer, which is never swapped and so keeps the
    // last frame: only what changed is drawn and copied (partial_present.h).
    // For software renderers, where every pixel drawn or copied costs CPU
    // time and no display paces the swaps anyway.
    Part,
    // Drawn into the canvas where it changed; all of the canvas copied to
    // the back buffer and swapped, in step with the display.
    Canvas,
    // Everything drawn and swapped every frame.
    Whole,
};

struct Renderer {
    Presenting mode = Presenting::Whole;
    Canvas canvas;
    FrameDamage damage;
    // In Canvas mode: whether the canvas holds the last frame. Until then
    // frames are drawn whole (fill_canvas).
    bool canvas_filled = false;
};

// Whether the GL context draws on the CPU (Mesa's llvmpipe and softpipe).
bool software_renderer() {
    const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    if (name == nullptr)
        return false;
    const std::string renderer(name);
    return renderer.find("llvmpipe") != std::string::npos || renderer.find("softpipe") != std::string::npos;
}

// `rect` in framebuffer pixels, rounded outwards.
PixelRect scaled(PixelRect rect, ImVec2 scale) {
    if (rect.empty())
        return rect;
    return {static_cast<int>(std::floor(rect.x0 * scale.x)), static_cast<int>(std::floor(rect.y0 * scale.y)),
            static_cast<int>(std::ceil(rect.x1 * scale.x)), static_cast<int>(std::ceil(rect.y1 * scale.y))};
}

// Draws the part of the frame that `changed` covers (display coordinates;
// `pixels` in framebuffer pixels) into the bound framebuffer, over
// transparent black.
void draw_part(ImDrawData* draw_data, PixelRect changed, PixelRect pixels, int width, int height) {
    glViewport(0, 0, width, height);
    glEnable(GL_SCISSOR_TEST);
    glScissor(pixels.x0, height - pixels.y1, pixels.x1 - pixels.x0, pixels.y1 - pixels.y0);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    clip_draw_data(*draw_data, changed);
    blend_premultiplied(draw_data);
    ImGui_ImplOpenGL3_RenderDrawData(draw_data);
}

// Draws all of a frame whose draw data already blends premultiplied into
// the bound framebuffer, over transparent black.
void draw_whole(ImDrawData* draw_data, int width, int height) {
    glViewport(0, 0, width, height);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(draw_data);
}

// Canvas mode: draws the frame just shown into the canvas, from which later
// frames are repainted in part. Done once the first frame is on screen: the
// first copy from the canvas makes the GL driver compile a shader of its
// own, which takes a while on a software renderer.
void fill_canvas(Renderer& renderer, ImDrawData* draw_data, int width, int height) {
    if (renderer.mode != Presenting::Canvas || !renderer.canvas.usable())
        return;
    renderer.canvas.bind(true);
    draw_whole(draw_data, width, height); // drawn to the window just before, so blending is set up
    renderer.canvas.bind(false);
    renderer.canvas.present(); // into the back buffer, which the next frame replaces
    renderer.canvas_filled = true;
}

void draw_frame(GLFWwindow* window, LauncherApp& app, Renderer& renderer) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();

    poll_worker(app);
    poll_handover(app);
    const WindowCommands commands = draw_window(app);

    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    ImDrawData* draw_data = ImGui::GetDrawData();
    if (renderer.mode == Presenting::Canvas && renderer.canvas.fit(width, height)) {
        renderer.damage.reset();
        renderer.canvas_filled = false;
        if (!renderer.canvas.usable())
            renderer.mode = Presenting::Whole;
    }
    const PixelRect changed = renderer.damage.update(*draw_data);
    const PixelRect pixels = scaled(changed, draw_data->FramebufferScale);

    if (renderer.mode == Presenting::Part) {
        if (!changed.empty())
            draw_part(draw_data, changed, pixels, width, height);
        if (g_refresh_needed)
            present_part(window, {0, 0, width, height}, width, height);
        else if (!changed.empty())
            present_part(window, pixels, width, height);
    } else if (renderer.mode == Presenting::Canvas && renderer.canvas_filled) {
        if (!changed.empty()) {
            renderer.canvas.bind(true);
            draw_part(draw_data, changed, pixels, width, height);
            renderer.canvas.bind(false);
        }
        if (!changed.empty() || g_refresh_needed) {
            renderer.canvas.present();
            glfwSwapBuffers(window);
        }
    } else {
        blend_premultiplied(draw_data);
        draw_whole(draw_data, width, height);
        glfwSwapBuffers(window);
    }
    g_refresh_needed = false;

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
    if (commands.close || app.close_requested)
        glfwSetWindowShouldClose(window, GLFW_TRUE);
}

} // namespace

Result<void> run_window(const Image& icon, AppServices services, FramePresentation presentation) {
    std::future<Prepared> preparing = std::async(std::launch::async, prepare);
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit())
        return glfw_error("cannot start the window system");
    GlfwSession glfw;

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

    Prepared prepared = preparing.get();
    ImGuiSession imgui(prepared.fonts.get());
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr; // nothing of the toolkit's is kept between runs
    io.LogFilename = nullptr;
    apply_theme(ImGui::GetStyle());
    // Before the toolkit's own callbacks, which call this one after theirs.
    glfwSetKeyCallback(window.get(), on_key);
    if (!ImGui_ImplGlfw_InitForOpenGL(window.get(), true))
        return glfw_error("cannot connect ImGui to the window");
    imgui.glfw_backend = true;
    if (!ImGui_ImplOpenGL3_Init("#version 150"))
        return Error::msg("cannot set up the OpenGL renderer");
    imgui.gl_backend = true;

    // Called on the patch worker's thread. The worker belongs to `app`, which
    // is made after the GLFW session and so destroyed before it: its
    // destructor cancels and joins the worker before glfwTerminate runs.
    services.repaint = wake_from_worker;
    services.pick_folder = [](const std::filesystem::path& start) {
        return platform::pick_folder("Choose install folder", start);
    };
    LauncherApp app = make_launcher_app(std::move(services));
    Textures textures = Textures::upload(std::move(prepared.artwork));
    textures.assign_to(app);

    using Clock = std::chrono::steady_clock;
    const auto frame_interval = std::chrono::duration<double>(1.0 / MAX_FRAME_RATE);
    Clock::time_point last_frame{}; // long ago: the first frame need not wait
    Renderer renderer;
    switch (presentation) {
    case FramePresentation::Automatic:
        renderer.mode =
            software_renderer() && can_present_part(window.get()) ? Presenting::Part : Presenting::Canvas;
        break;
    case FramePresentation::Canvas: renderer.mode = Presenting::Canvas; break;
    case FramePresentation::Whole: renderer.mode = Presenting::Whole; break;
    }
    glfwSetWindowRefreshCallback(window.get(), on_refresh);
    bool animating = false;
    bool first_frame = true;
    bool hidden = false;
    int frames_left = FRAMES_AFTER_WAKE;
    while (!glfwWindowShouldClose(window.get())) {
        if (animating) {
            frames_left = FRAMES_AFTER_WAKE;
        } else if (frames_left > 0) {
            --frames_left;
        } else {
            glfwWaitEvents(); // input, the window system, or the worker
            frames_left = FRAMES_AFTER_WAKE;
        }
        // Not sooner than one frame interval after the last frame. Input and
        // wake-ups that come meanwhile wait in the queue and are all taken
        // in just before the frame, as one. Where vsync paces the swaps
        // there is little or nothing left to wait.
        if (const auto now = Clock::now(); now < last_frame + frame_interval)
            std::this_thread::sleep_for(last_frame + frame_interval - now);
        glfwPollEvents();
        g_wake_pending.store(false);
        last_frame = Clock::now();
        draw_frame(window.get(), app, renderer);
        log::app().trace("frame drawn"); // counted by bench/window_bench.sh
        if (first_frame) {
            log::app().debug("first frame drawn");
            first_frame = false;
            int width = 0, height = 0;
            glfwGetFramebufferSize(window.get(), &width, &height);
            fill_canvas(renderer, ImGui::GetDrawData(), width, height);
            // The renderer has its copy of the font atlas now.
            prepared.fonts->ClearTexData();
            first_frame_drawn(app);
        }
        // Hidden while a new launcher opens its window; shown again, whole,
        // when this one stays.
        if (app.window_hidden != hidden) {
            hidden = app.window_hidden;
            if (hidden)
                glfwHideWindow(window.get());
            else
                glfwShowWindow(window.get());
            g_refresh_needed = true;
        }
        // While the new launcher is on its way, every frame looks for it.
        animating = frame_requested() || app.handover.has_value();
    }
    // A running check is cancelled and joined as `app` goes, which can take
    // until the check next looks at its flag: the window goes first.
    glfwHideWindow(window.get());
    return {};
}

} // namespace launcher::ui
