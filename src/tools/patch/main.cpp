// korvane-patch: one check of a game folder from the command line.
//
//   korvane-patch [--full] [--manifest-url URL] [--ca-file PEM] [--public-key FILE] DIR
//
// Runs exactly what the window's "Check" (or "Full Check" with --full) runs,
// on the same worker, with the same log lines on standard output. While
// standard error is a terminal it shows a live progress line there. Ctrl-C
// cancels the run. Reads and writes no settings file. With the publisher's
// key (--public-key, a PEM or base64 file, or the one the tool was built
// with) the manifest must be signed with it, and the serial record beside
// the settings file (core/manifest_serials.h) is shared with the window;
// otherwise nothing outside DIR is touched.
//
// Exit status: 0 ready, 1 failed (the reason is the last line on standard
// error), 130 cancelled by Ctrl-C, 2 bad arguments.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "core/build_config.h"
#include "core/log.h"
#include "core/manifest_serials.h"
#include "core/manifest_signature.h"
#include "core/patch_worker.h"
#include "core/utf8.h"
#include "platform/console.h"
#include "platform/fs.h"

using namespace launcher;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view USAGE =
    "usage: korvane-patch [--full] [--manifest-url URL] [--ca-file PEM] [--public-key FILE] DIR\n";

struct Options {
    CheckKind kind = CheckKind::System;
    std::string manifest_url{MANIFEST_URL};
    std::optional<std::string> ca_file;
    std::optional<std::string> public_key_file;
    std::string dir;
};

std::optional<Options> parse_args(int argc, char** argv) {
    Options options;
    std::optional<std::string> dir;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        auto value = [&](std::string_view name) -> std::optional<std::string> {
            if (arg == name && i + 1 < argc)
                return argv[++i];
            if (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=')
                return std::string(arg.substr(name.size() + 1));
            return std::nullopt;
        };
        if (arg == "--full") {
            options.kind = CheckKind::Full;
        } else if (auto url = value("--manifest-url")) {
            options.manifest_url = *url;
        } else if (auto ca = value("--ca-file")) {
            options.ca_file = *ca;
        } else if (auto key = value("--public-key")) {
            options.public_key_file = *key;
        } else if (arg.starts_with("-") || dir) {
            return std::nullopt;
        } else {
            dir = arg;
        }
    }
    if (!dir || dir->empty())
        return std::nullopt;
    options.dir = *dir;
    return options;
}

// The cancel flag of the running check, for the Ctrl-C handler.
std::atomic<std::atomic<bool>*> g_cancel{nullptr};
std::atomic<bool> g_interrupted{false};

extern "C" void on_interrupt(int) {
    g_interrupted.store(true);
    if (auto* flag = g_cancel.load())
        flag->store(true);
}

// A path from a UTF-8 argument. (From a plain std::string, Windows'
// libstdc++ would read the bytes as Latin-1.)
std::string format_size(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 4)
        bytes /= 1024, ++unit;
    return unit == 0 ? fmt::format("{:.0f} B", bytes) : fmt::format("{:.1f} {}", bytes, units[unit]);
}

std::string format_duration(double seconds) {
    auto s = static_cast<long long>(seconds + 0.5);
    return s >= 3600 ? fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60)
                     : fmt::format("{}:{:02}", s / 60, s % 60);
}

// The live status line: what the run does, how far it is, and for downloads
// the speed over the last few seconds and the time left at that speed.
class ProgressLine {
public:
    explicit ProgressLine(bool enabled) : m_enabled(enabled) {}

    void show(const PatchEvent& event) {
        if (!m_enabled)
            return;
        std::string text;
        if (event.is<PatchEvent::Connecting>()) {
            text = "Connecting…";
        } else if (auto* c = event.get<PatchEvent::Checking>()) {
            text = fmt::format("Checking files {}/{}", c->checked, c->total);
        } else if (auto* u = event.get<PatchEvent::Updating>()) {
            auto now = Clock::now();
            m_samples.push_back({now, u->done_bytes});
            while (m_samples.size() > 2 && now - m_samples.front().first > std::chrono::seconds(5))
                m_samples.pop_front();
            text = fmt::format("Updating {} / {}", format_size(u->done_bytes), format_size(u->total_bytes));
            auto span = std::chrono::duration<double>(now - m_samples.front().first).count();
            if (span > 0.2) {
                double speed = (u->done_bytes - m_samples.front().second) / span;
                text += fmt::format("  {}/s", format_size(speed));
                if (speed > 0)
                    text += fmt::format("  {} left", format_duration((u->total_bytes - u->done_bytes) / speed));
            }
        } else {
            return;
        }
        fmt::print(stderr, "\r\x1b[2K{}", text);
        m_dirty = true;
    }

    void clear() {
        if (m_enabled && m_dirty)
            fmt::print(stderr, "\r\x1b[2K");
        m_dirty = false;
    }

private:
    bool m_enabled;
    bool m_dirty = false;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> m_samples;
};

} // namespace

int main(int argc, char** argv) {
    argv = platform::utf8_argv(argc, argv);
    auto options = parse_args(argc, argv);
    if (!options) {
        fmt::print(stderr, "{}", USAGE);
        return 2;
    }
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
#ifdef SIGBREAK
    // Windows: Ctrl-Break, and the console event sent to a process group.
    // Ctrl-C arrives as SIGINT there too.
    std::signal(SIGBREAK, on_interrupt);
#endif
    platform::prepare_console();
    log::init_logging();

    ClientSettings settings;
    if (options->ca_file) {
        auto pem = platform::read_file_text(path_from_utf8(*options->ca_file));
        if (!pem) {
            fmt::print(stderr, "{:#}\n", std::move(pem).error().context(fmt::format("cannot read {}", *options->ca_file)));
            return 1;
        }
        settings.ca_pem = std::move(*pem);
    }

    std::optional<ManifestKey> key = builtin_manifest_key();
    if (options->public_key_file) {
        const std::string& file = *options->public_key_file;
        auto text = platform::read_file_text(path_from_utf8(file));
        Result<ManifestKey> read = text ? parse_manifest_key(*text) : Result<ManifestKey>(std::move(text).error());
        if (!read) {
            fmt::print(stderr, "{:#}\n", std::move(read).error().context(fmt::format("cannot read the key {}", file)));
            return 1;
        }
        key = *read;
    }
    std::optional<ManifestTrust> trust;
    if (key)
        trust = ManifestTrust{*key, serials_path()};

    std::mutex mutex;
    std::condition_variable wake;
    bool pending = false;
    auto repaint = [&] {
        {
            std::lock_guard lock(mutex);
            pending = true;
        }
        wake.notify_one();
    };
    // The same worker the window starts, but joined before the process
    // ends, so that nothing of it outlives main().
    auto [sender, events] = make_channel<PatchEvent>();
    CancelFlag cancel = make_cancel_flag();
    PatchJob job{options->manifest_url, path_from_utf8(options->dir), cancel, options->kind, std::move(trust)};
    std::thread worker(run_worker, ProgressReporter(std::move(sender), repaint), std::move(job), std::move(settings));
    g_cancel.store(cancel.get());
    if (g_interrupted.load())
        cancel->store(true);

    ProgressLine line(isatty(STDERR_FILENO) == 1);
    for (;;) {
        {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return pending; });
            pending = false;
        }
        PatchEvent event;
        std::optional<PatchEvent> newest;
        RecvStatus status;
        while ((status = events.try_recv(event)) == RecvStatus::Value) {
            if (event.is_final()) {
                line.clear();
                worker.join();
                g_cancel.store(nullptr);
                std::fflush(stdout);
                if (event.is<PatchEvent::Ready>())
                    return 0;
                fmt::print(stderr, "{}\n", event.get<PatchEvent::Failed>()->message);
                return g_interrupted.load() ? 130 : 1;
            }
            newest = event;
        }
        if (newest)
            line.show(*newest);
        if (status == RecvStatus::Disconnected) {
            line.clear();
            worker.join();
            fmt::print(stderr, "the patch worker ended without a result\n");
            return 1;
        }
    }
}
