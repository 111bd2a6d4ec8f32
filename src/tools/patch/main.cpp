// korvane-patch: one check of a game folder from the command line.
//
//   korvane-patch [--full] [--whole-files] [--limit-rate RATE] [--manifest-url URL] [--ca-file PEM]
//                 [--public-key FILE] DIR
//   korvane-patch --version
//
// Runs exactly what the window's "Check" (or "Full Check" with --full) runs,
// on the same worker, with the same log lines on standard output. While
// standard error is a terminal it shows a live progress line there, which
// steps aside for each log line when standard output is a terminal too.
// Ctrl-C cancels the run. Reads and writes no settings file. With the
// publisher's key (--public-key, a PEM or base64 file, or the one the tool
// was built with) the manifest must be signed with it, and the serial record
// beside the settings file (engine/manifest/manifest_serials.h) is shared with
// the window; otherwise nothing outside DIR is touched. --whole-files takes the
// path of a launcher without delta updates: a manifest's chunks are not
// used, and every file that differs is fetched whole. --limit-rate holds
// the whole run (every transfer in flight together) to RATE bytes a
// second, read as curl reads its --limit-rate: "20M" is 20 MiB a second,
// "500K" 500 KiB, a plain number bytes, 0 no limit (engine/line/rate_limit.h).
//
// Its first log line names the program and its version ("korvane-patch
// 0.1.0 starting"). It does not update itself: a newer launcher named by the
// manifest is for the window, and it logs "launcher {v} is published, this
// one is {w}". --help prints the usage on standard output,
// --version "korvane-patch <version>". Exit status: 0 ready (or --help,
// --version), 1 failed (the reason is the last line on standard error), 130
// cancelled by Ctrl-C, 2 bad arguments (the usage goes to standard error).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/sinks/sink.h>

#include "app/config.h"
#include "base/log.h"
#include "base/utf8.h"
#include "engine/manifest/build_config.h"
#include "engine/manifest/manifest_serials.h"
#include "engine/manifest/manifest_signature.h"
#include "engine/patch_worker.h"
#include "engine/line/rate_limit.h"
#include "engine/progress/transfer_rate.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"

using namespace launcher;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view USAGE =
    "usage: korvane-patch [--full] [--whole-files] [--limit-rate RATE] [--manifest-url URL] [--ca-file PEM]\n"
    "                     [--public-key FILE] DIR\n"
    "       korvane-patch --version\n"
    "  --limit-rate RATE  at most RATE bytes a second for the whole run; K, M, G count 1024, 1024², 1024³\n"
    "                     (as curl's --limit-rate: 20M, 500K, 1000000); 0: no limit\n";

struct Options {
    CheckKind kind = CheckKind::System;
    DeltaUpdates delta = DeltaUpdates::Use;
    std::string manifest_url{MANIFEST_URL};
    std::optional<std::string> ca_file;
    std::optional<std::string> public_key_file;
    std::optional<std::uint64_t> download_limit;
    std::string dir;
    bool help = false;    // --help: the usage on standard output, nothing else
    bool version = false; // --version: the program's version, nothing else
};

// The options, or nothing for bad arguments; `problem` then says what was
// wrong when more than the usage can say it.
std::optional<Options> parse_args(int argc, char** argv, std::string& problem) {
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
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            return options;
        }
        if (arg == "--version") {
            options.version = true;
            return options;
        }
        if (arg == "--full") {
            options.kind = CheckKind::Full;
        } else if (arg == "--whole-files") {
            options.delta = DeltaUpdates::Off;
        } else if (auto url = value("--manifest-url")) {
            options.manifest_url = *url;
        } else if (auto ca = value("--ca-file")) {
            options.ca_file = *ca;
        } else if (auto key = value("--public-key")) {
            options.public_key_file = *key;
        } else if (auto rate = value("--limit-rate")) {
            auto bytes = parse_rate(*rate);
            if (!bytes) {
                problem = bytes.error().full();
                return std::nullopt;
            }
            options.download_limit = *bytes > 0 ? std::optional(*bytes) : std::nullopt;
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

// A duration as "m:ss", or "h:mm:ss" from an hour on.
std::string format_duration(double seconds) {
    auto s = static_cast<long long>(seconds + 0.5);
    return s >= 3600 ? fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60)
                     : fmt::format("{}:{:02}", s / 60, s % 60);
}

// The live status line on standard error, when that is a terminal: what the
// run does, how far it is, and for downloads the speed over the last few
// seconds and the time left at that speed. The main thread shows it; log
// lines, from any thread, pass through `around_log`, which clears an
// unfinished line before the log line when both share the terminal and
// draws it again after.
class ProgressLine {
public:
    ProgressLine(bool enabled, bool log_on_terminal) : m_enabled(enabled), m_log_on_terminal(log_on_terminal) {}

    void show(const PatchEvent& event) {
        if (!m_enabled)
            return;
        std::lock_guard lock(m_mutex);
        std::string text;
        if (auto* c = event.get<PatchEvent::Connecting>()) {
            text = "Connecting\u2026";
            if (c->retrying)
                text += fmt::format("  retrying in {} s ({})", c->retrying->seconds, c->retrying->reason);
        } else if (auto* c = event.get<PatchEvent::Checking>()) {
            text = fmt::format("Checking files {}/{}", c->checked, c->total);
        } else if (auto* u = event.get<PatchEvent::Updating>()) {
            m_rate.add(Clock::now(), u->done_bytes, u->total_bytes);
            const auto rate = m_rate.estimate();
            text = fmt::format("Updating {} / {}", format_bytes(u->done_bytes), format_bytes(u->total_bytes));
            if (u->reused_bytes > 0)
                text += fmt::format("  {} reused", format_bytes(u->reused_bytes));
            if (rate.bytes_per_second)
                text += fmt::format("  {}/s", format_bytes(static_cast<std::uint64_t>(
                                                  std::llround(std::max(*rate.bytes_per_second, 0.0)))));
            if (rate.seconds_left)
                text += fmt::format("  {} left", format_duration(*rate.seconds_left));
            if (u->retrying)
                text += fmt::format("  retrying in {} s ({})", u->retrying->seconds, u->retrying->reason);
        } else {
            return;
        }
        fmt::print(stderr, "\r\x1b[2K{}", text);
        std::fflush(stderr);
        m_text = std::move(text);
    }

    void clear() {
        std::lock_guard lock(m_mutex);
        if (!m_text.empty())
            fmt::print(stderr, "\r\x1b[2K");
        std::fflush(stderr);
        m_text.clear();
    }

    // Runs `write_log_line`, which writes one line to standard output, with
    // the status line out of its way.
    template <typename Write>
    void around_log(Write&& write_log_line) {
        std::lock_guard lock(m_mutex);
        const bool step_aside = m_log_on_terminal && !m_text.empty();
        if (step_aside) {
            fmt::print(stderr, "\r\x1b[2K");
            std::fflush(stderr);
        }
        write_log_line();
        if (step_aside) {
            fmt::print(stderr, "{}", m_text);
            std::fflush(stderr);
        }
    }

private:
    const bool m_enabled;
    const bool m_log_on_terminal;
    std::mutex m_mutex;
    std::string m_text; // what the line shows; empty when it shows nothing
    TransferRate m_rate;
};

// The log's standard-output sink with the status line kept out of its lines.
class LogBesideProgressLine final : public spdlog::sinks::sink {
public:
    LogBesideProgressLine(std::shared_ptr<spdlog::sinks::sink> out, std::shared_ptr<ProgressLine> line)
        : m_out(std::move(out)), m_line(std::move(line)) {}

    void log(const spdlog::details::log_msg& message) override {
        m_line->around_log([&] {
            m_out->log(message);
            m_out->flush();
        });
    }
    void flush() override { m_out->flush(); }
    void set_pattern(const std::string& pattern) override { m_out->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        m_out->set_formatter(std::move(formatter));
    }

private:
    std::shared_ptr<spdlog::sinks::sink> m_out;
    std::shared_ptr<ProgressLine> m_line;
};

} // namespace

int main(int argc, char** argv) {
    argv = platform::utf8_argv(argc, argv);
    platform::fail_writes_past_file_size_limit();
    std::string problem;
    auto options = parse_args(argc, argv, problem);
    if (!options) {
        if (!problem.empty())
            fmt::print(stderr, "korvane-patch: {}\n", problem);
        fmt::print(stderr, "{}", USAGE);
        return 2;
    }
    if (options->help) {
        fmt::print("{}", USAGE);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (options->version) {
        fmt::print("korvane-patch {}\n", LAUNCHER_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
#ifdef SIGBREAK
    // Windows: Ctrl-Break, and the console event sent to a process group.
    // Ctrl-C arrives as SIGINT there too.
    std::signal(SIGBREAK, on_interrupt);
#endif
    platform::prepare_console();
    // Shared with the log's sink, which may outlive main's locals.
    auto line = std::make_shared<ProgressLine>(isatty(STDERR_FILENO) == 1, isatty(STDOUT_FILENO) == 1);
    log::init_logging(std::make_shared<LogBesideProgressLine>(log::standard_output_sink(), line),
                      log::filter_from_environment());
    log::patch().info("korvane-patch {} starting", LAUNCHER_VERSION);

    ClientSettings settings;
    settings.download_limit = options->download_limit;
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
    PatchJob job{options->manifest_url, path_from_utf8(options->dir), cancel, options->kind, std::move(trust),
                 options->delta};
    job.installed_files = installed_files_dir();
    // It never replaces itself; it says when a newer launcher is published.
    if (auto exe = platform::current_executable())
        job.own_launcher = OwnLauncher{*exe, std::string(LAUNCHER_VERSION), std::string(LAUNCHER_PLATFORM), false};
    std::thread worker(run_worker, ProgressReporter(std::move(sender), repaint), std::move(job), std::move(settings));
    g_cancel.store(cancel.get());
    if (g_interrupted.load())
        cancel->store(true);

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
                line->clear();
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
            line->show(*newest);
        if (status == RecvStatus::Disconnected) {
            line->clear();
            worker.join();
            fmt::print(stderr, "the patch worker ended without a result\n");
            return 1;
        }
    }
}
