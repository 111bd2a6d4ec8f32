#pragma once

// The launcher's real window on a virtual screen, for tests: an Xvfb server,
// the program started on it with a throw-away home folder, xdotool to move
// the pointer and click, and imagemagick to read the screen back.

#include <signal.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "ui/assets.h"

namespace launcher::ui::test_window {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// The window program is built beside the tests' folder.
inline fs::path launcher_binary() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "korvane-launcher";
}

inline bool on_path(const char* program) {
    return test::run_process({"sh", "-c", std::string("command -v ") + program}).exit_code == 0;
}

inline bool window_tools_missing() {
    return !fs::exists(launcher_binary()) || !on_path("Xvfb") || !on_path("xdotool") || !on_path("import");
}
inline constexpr const char* MISSING_TOOLS = "needs korvane-launcher built, Xvfb, xdotool and imagemagick's import";

// An MIT-MAGIC-COOKIE-1 value (32 hexadecimal digits) for an X server's
// access control.
struct XCookie {
    std::string hex;
};

// Writes an X authority file at `file` that lets a client onto `display`
// with `cookie` (xauth); false when xauth failed.
inline bool write_xauthority(const fs::path& file, const std::string& display, const XCookie& cookie) {
    std::error_code ignored;
    fs::remove(file, ignored);
    return test::run_process({"xauth", "-q", "-f", file.string(), "add", display, ".", cookie.hex}).exit_code == 0;
}

// An Xvfb server on the first free display from :91 on; stopped with the
// object. With a cookie, the server lets on only clients that show it
// (auth_file() holds it for them).
class VirtualScreen {
public:
    explicit VirtualScreen(std::optional<XCookie> cookie = std::nullopt) {
        for (int n = 91; n < 140; ++n) {
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            // A lock whose server is gone (killed, so it could not clean
            // up) does not count: Xvfb replaces it.
            if (lock_holder_alive(lock) || (!fs::exists(lock) && fs::exists(socket)))
                continue;
            m_display = ":" + std::to_string(n);
            std::vector<std::string> argv{"Xvfb", m_display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-br"};
            if (cookie) {
                m_auth_file = m_auth_dir.path() / "Xauthority";
                if (!write_xauthority(m_auth_file, m_display, *cookie))
                    break;
                argv.insert(argv.end(), {"-auth", m_auth_file.string()});
            }
            m_server.emplace(argv);
            // Ours only when the lock names our server: another test run may
            // have taken the same number a moment earlier.
            for (int i = 0; i < 100 && !(fs::exists(socket) && lock_pid(lock) == m_server->pid()); ++i)
                std::this_thread::sleep_for(50ms);
            if (fs::exists(socket) && lock_pid(lock) == m_server->pid())
                return;
            m_server.reset();
        }
        m_display.clear();
    }

    // Stops the server so that it removes its lock and socket.
    ~VirtualScreen() {
        if (m_server) {
            m_server->signal(SIGTERM);
            m_server->wait(5s);
        }
    }
    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;

    bool ok() const { return !m_display.empty() && m_server.has_value(); }
    const std::string& display() const { return m_display; }
    // The authority file with the server's cookie; empty without one.
    const fs::path& auth_file() const { return m_auth_file; }

private:
    // The process id an X lock file names; 0 when there is none.
    static pid_t lock_pid(const std::string& lock) {
        if (!fs::exists(lock))
            return 0;
        const std::string text = test::read_file(lock);
        const auto digits = text.find_first_of("0123456789");
        return digits == std::string::npos ? 0 : static_cast<pid_t>(std::stol(text.substr(digits)));
    }
    static bool lock_holder_alive(const std::string& lock) {
        const pid_t pid = lock_pid(lock);
        return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
    }

    std::string m_display;
    test::TempDir m_auth_dir;
    fs::path m_auth_file;
    std::optional<test::ChildProcess> m_server;
};

struct Rgb {
    int r, g, b;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// dst' = src + dst × (1 − a), on 0 … 255 channels, as premultiplied
// blending does it.
inline Rgb over(std::array<int, 4> src, Rgb dst) {
    const double keep = 1.0 - src[3] / 255.0;
    auto mix = [keep](int s, int d) { return static_cast<int>(std::lround(s + d * keep)); };
    return {mix(src[0], dst.r), mix(src[1], dst.g), mix(src[2], dst.b)};
}

inline bool near(Rgb a, Rgb b, int tolerance = 2) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline Rgb art_pixel(const Image& image, int x, int y) {
    auto p = image.pixel(x, y);
    return {p[0], p[1], p[2]};
}

// The launcher running on its own virtual screen with a throw-away home
// folder; `id` is its X window once it is mapped.
struct RunningLauncher {
    RunningLauncher() = default;
    // On a screen with access control: the launcher and the tools show
    // `cookie`.
    explicit RunningLauncher(XCookie cookie) : screen(std::move(cookie)) {}

    VirtualScreen screen;
    test::TempDir home;
    // The environment of the tools (xdotool, import), and the launcher's
    // unless `own_env` says otherwise.
    Env env;
    Env own_env;
    std::optional<test::ChildProcess> process;
    std::string id;

    // The settings folder the launcher reads.
    fs::path config_dir() const { return home / "config/korvane/config"; }

    // Starts `argv` (the launcher by default) with `extra` added to the
    // environment. Empty when the window is up; otherwise why the test
    // cannot go on.
    std::string start(std::vector<std::string> argv = {launcher_binary().string()}, const Env& extra = {}) {
        if (!screen.ok())
            return "no Xvfb display could be started";
        env = {
            {"DISPLAY", screen.display()},
            {"HOME", home.path().string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CACHE_HOME", (home / "cache").string()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"NO_COLOR", "1"},
            // The GL and X libraries keep allocations until exit; a
            // sanitizer build of the launcher must not fail on those.
            {"ASAN_OPTIONS", "detect_leaks=0"},
        };
        if (!screen.auth_file().empty())
            env["XAUTHORITY"] = screen.auth_file().string();
        for (const auto& [name, value] : extra)
            env[name] = value;
        Env launcher_env = env;
        for (const auto& [name, value] : own_env)
            launcher_env[name] = value;
        process.emplace(argv, launcher_env);
        test::ChildProcess find({"xdotool", "search", "--sync", "--onlyvisible", "--name", "korvane Launcher"}, env);
        auto found = find.wait(20s);
        if (found.exit_code != 0)
            return "the window did not appear; launcher output:\n" + process->out_so_far();
        id = found.out.substr(0, found.out.find('\n'));
        return "";
    }

    test::ProcessResult xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        return test::run_process(args, env);
    }

    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
    };
    // A window's geometry as xdotool reports it: the launcher's, or any
    // other by its X id.
    Geometry geometry() const { return geometry(id); }
    Geometry geometry(const std::string& window) const {
        std::map<std::string, int> fields;
        std::istringstream lines(xdotool({"getwindowgeometry", "--shell", window}).out);
        for (std::string line; std::getline(lines, line);)
            if (auto eq = line.find('='); eq != std::string::npos && line.substr(0, eq) != "WINDOW")
                fields[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
        return {fields["X"], fields["Y"], fields["WIDTH"], fields["HEIGHT"]};
    }

    // The whole screen, and where the launcher's window was on it.
    struct Screen {
        Image image;
        Geometry window;

        // A pixel of the window, in window coordinates.
        Rgb window_pixel(int x, int y) const { return art_pixel(image, window.x + x, window.y + y); }
    };
    std::optional<Screen> screenshot() const {
        const Geometry window = geometry();
        test::TempDir shots;
        const fs::path shot = shots / "screen.png";
        if (test::run_process({"import", "-window", "root", shot.string()}, env).exit_code != 0)
            return std::nullopt;
        const std::string bytes = test::read_file(shot);
        auto image = decode_rgba(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (!image)
            return std::nullopt;
        return Screen{std::move(*image), window};
    }

    // Moves the pointer to window coordinates (x, y) and clicks there.
    void click(int x, int y) const {
        const Geometry g = geometry();
        xdotool({"mousemove", std::to_string(g.x + x), std::to_string(g.y + y), "sleep", "0.2", "click", "1"});
    }

    // Moves the pointer off the window, so nothing shows a hover.
    void pointer_away() const { xdotool({"mousemove", "1270", "1020"}); }

    // Polls for up to `limit` until `done` holds for a screenshot of the
    // screen; true when it did.
    template <typename Pred>
    bool wait_for_screen(Pred done, std::chrono::milliseconds limit = 10s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            if (auto screen = screenshot(); screen && done(*screen))
                return true;
            std::this_thread::sleep_for(200ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    // Polls the launcher's log (its standard output) for `text`.
    bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = 20s) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            if (process->out_so_far().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
};

} // namespace launcher::ui::test_window
