#pragma once

// Self-relocation: after a successful check the launcher puts its own file
// into the game folder, so that later runs start from there. Also the
// folder identity test the window uses to tell whether a check still
// belongs to the current folder.
//
// Runs on the user-interface thread with blocking file operations and
// keeps no state. A relocation changes nothing in the running process: it
// goes on running from the file it was started from. What the window makes
// of the outcome (notice text, warnings) is the caller's business; this
// module only logs the original it had to leave behind.
//
// Log target: launcher::relocate.

#include <filesystem>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace launcher {

struct RelocationOutcome {
    // The launcher already runs from the game folder; nothing was done.
    struct AlreadyThere {
        friend bool operator==(const AlreadyThere&, const AlreadyThere&) = default;
    };
    // The launcher's file now lies at `path`; nothing is left at the old place.
    struct Moved {
        std::filesystem::path path;
        friend bool operator==(const Moved&, const Moved&) = default;
    };
    // A copy lies at `path`; the file the launcher started from is still there.
    struct Copied {
        std::filesystem::path path;
        friend bool operator==(const Copied&, const Copied&) = default;
    };

    std::variant<AlreadyThere, Moved, Copied> value;

    RelocationOutcome() = default;
    template <typename V>
        requires std::is_constructible_v<decltype(value), V&&> &&
                 (!std::is_same_v<std::remove_cvref_t<V>, RelocationOutcome>)
    RelocationOutcome(V&& v) : value(std::forward<V>(v)) {}

    template <typename V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <typename V>
    const V* get() const { return std::get_if<V>(&value); }

    friend bool operator==(const RelocationOutcome&, const RelocationOutcome&) = default;
};

// True when `a` and `b` name the same folder. When both resolve through the
// file system their canonical forms are compared (links followed);
// otherwise the paths as given. Either way component by component: repeated
// separators, a trailing separator and "." components do not count, names
// must match byte for byte, and ".." is not resolved.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Puts the running launcher's file into `folder` under its own name,
// creating the folder when missing and replacing a file already there.
// Tries a rename first; when that fails (another file system), copies and
// then removes the original, which gives Copied when the original cannot be
// removed. Errors: "cannot determine current executable" (with the system
// error), "executable path has no file name", "executable path has no
// parent", "cannot create {folder}" and "cannot copy launcher to {target}"
// (with the system error); the file system is left as it was at the
// failing step.
Result<RelocationOutcome> relocate_into(const std::filesystem::path& folder);

// The same for the launcher file `current_exe`, as platform::current_executable
// reports it.
Result<RelocationOutcome> relocate_into(const std::filesystem::path& folder,
                                        Result<std::filesystem::path> current_exe);

} // namespace launcher
