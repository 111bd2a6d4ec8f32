#pragma once

// What a patch run tells the window, and the worker's sending side.
//
// The worker thread owns its `ProgressReporter` and sends one `PatchEvent`
// per step of the run; the user-interface thread receives them and shows the
// newest. Events 0 to 2 mean a run is going on, `Ready` and `Failed` end it.
// The reporter knows nothing of the window: it is given a callable that asks
// the window for a repaint, which must be safe to call from the worker.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace launcher {

// A request that failed for a passing reason and waits to be tried again
// (engine/line/retry.h): in how many seconds, and why, in a few words.
struct Retrying {
    std::uint32_t seconds = 0;
    std::string reason;
    friend bool operator==(const Retrying&, const Retrying&) = default;
};

// A newer launcher, fetched and verified into the staging folder, waiting
// for the window to put it in place of the running one.
struct StagedLauncher {
    std::string version;
    std::filesystem::path file;
    friend bool operator==(const StagedLauncher&, const StagedLauncher&) = default;
};

struct PatchEvent {
    struct Connecting {
        // The manifest's request waits to be tried again. (No default member
        // initializer: it would keep the variant from being default-made.)
        std::optional<Retrying> retrying;
        friend bool operator==(const Connecting&, const Connecting&) = default;
    };
    struct Checking {
        std::uint64_t checked = 0;
        std::uint64_t total = 0;
        friend bool operator==(const Checking&, const Checking&) = default;
    };
    struct Updating {
        // The file receiving most of the bytes now; when no file does
        // (several large files share the line), `files` says how many do.
        std::string path;
        std::uint64_t done_bytes = 0;
        std::uint64_t total_bytes = 0;
        std::uint32_t files = 1;
        // Of a delta update: bytes of the new files copied so far from
        // files already on disk, which never cross the line.
        std::uint64_t reused_bytes = 0;
        // A transfer waits to be tried again (the first to be due, when
        // several do); the others go on meanwhile.
        std::optional<Retrying> retrying{};
        friend bool operator==(const Updating&, const Updating&) = default;
    };
    struct Ready {
        // The newer launcher the check fetched after the game's files were
        // current (engine/launcher_update.h).
        std::optional<StagedLauncher> launcher{};
        // Why a newer launcher could not be fetched; the game is current
        // all the same, and the next check tries again.
        std::optional<std::string> launcher_failure{};
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Failed {
        std::string message; // the whole chain, joined by ": "
        std::vector<std::string> chain{}; // its messages, outermost first; empty: `message` alone
        ErrorKind kind = ErrorKind::Other;
        std::uint64_t kind_value = 0; // as ErrorKind describes
        // The chain is `message` in pieces: equal messages are equal chains.
        friend bool operator==(const Failed& a, const Failed& b) {
            return a.message == b.message && a.kind == b.kind && a.kind_value == b.kind_value;
        }
    };

    std::variant<Connecting, Checking, Updating, Ready, Failed> value;

    PatchEvent() = default;
    template <typename V>
        requires std::is_constructible_v<decltype(value), V&&> && (!std::is_same_v<std::remove_cvref_t<V>, PatchEvent>)
    PatchEvent(V&& v) : value(std::forward<V>(v)) {}

    // Ready or Failed: the last event of a run.
    bool is_final() const { return value.index() >= 3; }

    template <typename V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <typename V>
    const V* get() const { return std::get_if<V>(&value); }

    friend bool operator==(const PatchEvent&, const PatchEvent&) = default;
};

// A readable form for logs and test failures.
std::string describe(const PatchEvent& event);

class ProgressReporter {
public:
    ProgressReporter(Sender<PatchEvent> sender, std::function<void()> repaint = {})
        : m_sender(std::move(sender)), m_repaint(std::move(repaint)) {}

    // Hands `event` to the window (dropped silently once the window stopped
    // listening), then asks for a repaint when a repaint callable was given.
    void send(PatchEvent event);

private:
    Sender<PatchEvent> m_sender;
    std::function<void()> m_repaint;
};

} // namespace launcher
