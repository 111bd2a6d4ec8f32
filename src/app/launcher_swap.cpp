// A new launcher in place of the running one.

#include "app/launcher_swap.h"

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"
#include "engine/manifest/launcher_release.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t TOKEN_DIGITS = 32;

// Lower case only, which is what make_handover_token's {:08x} writes; "AB" in place of "ab" makes
// the token invalid.
bool is_token(std::string_view text) {
    return text.size() == TOKEN_DIGITS &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Looks at the name itself without following links, so a symbolic link to nowhere still counts as
// something. An error other than "no such file" counts too: the caller then tries the removal and
// reports what really stands in the way.
bool names_something(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found || (ec && ec != std::errc::no_such_file_or_directory);
}

// Removes `folder` (the staging folder the new launcher came from) when it
// is left empty, durably: the folder holding it is flushed. One that holds
// other files stays.
void remove_emptied_folder(const fs::path& folder) {
    // A folder that was not removed, for whatever reason, leaves nothing to flush.
    if (auto removed = platform::remove_empty_folder(folder); !removed || !*removed)
        return;
    const fs::path parent = folder.parent_path();
    // EINVAL is how a system says that this kind of thing cannot be flushed, so it earns no
    // warning.
    if (auto synced = platform::sync_folder(parent); !synced && synced.error().os_code() != EINVAL)
        log::app().warn("could not flush {}: {:#}", parent.string(), synced.error());
}

} // namespace

std::vector<std::string> succession_args(const Succession& succession) {
    return {std::string(TAKE_OVER_OPTION),  succession.token,
            std::string(UPDATED_TO_OPTION), succession.version,
            std::string(READY_FOR_OPTION),  utf8_of(succession.ready_for)};
}

// Reads what succession_args wrote, by option name and not by position. The result is all or
// nothing: one bad part voids the whole succession.
std::optional<Succession> find_succession(const std::vector<std::string>& args) {
    std::optional<std::string> token, version, folder;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::optional<std::string>* slot = args[i] == TAKE_OVER_OPTION    ? &token
                                           : args[i] == UPDATED_TO_OPTION ? &version
                                           : args[i] == READY_FOR_OPTION  ? &folder
                                                                          : nullptr;
        if (!slot)
            continue;
        // A second use of an option or one without a value after it ends the search. With
        // "--take-over" as the sole argument, i + 1 is 1, the size, so nothing is returned. The
        // value is then consumed by the ++i below, so a value spelled like an option is never
        // taken for one.
        if (*slot || i + 1 == args.size())
            return std::nullopt;
        *slot = args[++i];
    }
    // The token's form matters beyond this check: the handover puts it into a file name, and
    // hexadecimal digits alone cannot lead to another folder.
    if (!token || !version || !folder || !is_token(*token) || !parse_launcher_version(*version) || folder->empty() ||
        !is_valid_utf8(*folder))
        return std::nullopt;
    return Succession{*token, *version, path_from_utf8(*folder)};
}

std::string make_handover_token() {
    std::random_device source;
    std::string token;
    // Four draws of eight digits make the 32. The zero padding keeps each draw at eight: 0x1f
    // gives "0000001f". Unpadded, the length could go from 31 to 39, and is_token would refuse the
    // token.
    while (token.size() < TOKEN_DIGITS)
        token += fmt::format("{:08x}", static_cast<std::uint32_t>(source()));
    return token;
}

fs::path set_aside_path(const fs::path& program) {
    // Only the last extension is split off: "a.b.exe" becomes "a.b.old.exe". Staying in the
    // program's folder lets the file be set aside and put back by renaming within one volume.
    fs::path name = program.stem();
    name += ".old";
    name += program.extension();
    return program.parent_path() / name;
}

Result<SwappedLauncher> swap_in_launcher(const fs::path& program, const fs::path& staged) {
    SwappedLauncher swap{program, set_aside_path(program), staged};
    // The name must be free before the old launcher gets it, as a hard link cannot be made over an
    // existing file. A failure here returns before anything has changed.
    if (names_something(swap.aside))
        if (auto removed = platform::remove_file(swap.aside); !removed)
            return std::move(removed).error().context(fmt::format("cannot remove {}", swap.aside.string()));

    // The new launcher runs as the old one did.
    std::error_code ec;
    // Done while the file is still staged, so the new launcher arrives at its place already
    // executable where that depends on permission bits. Failing to read or to set them both end in
    // the one warning below, and the swap goes on.
    const fs::perms perms = fs::status(program, ec).permissions();
    if (!ec && perms != fs::perms::unknown)
        fs::permissions(staged, perms, ec);
    if (ec)
        log::app().warn("could not give {} the permissions of {}: {}", staged.string(), program.string(), ec.message());

    const bool replace_running = platform::can_replace_running_program();
    // Where a running program can be replaced, `program` keeps its name and only gains a second
    // one; elsewhere it is moved away, and its place stays empty until the next step.
    auto aside = replace_running ? platform::link_or_copy_file(program, swap.aside) : platform::replace_file(program, swap.aside);
    if (!aside)
        return std::move(aside).error().context(fmt::format("cannot set {} aside", program.string()));
    // Undoing depends on how the old launcher was set aside: if it never left its place, only the
    // second name goes; otherwise it is moved back.
    if (auto placed = platform::replace_file(staged, program); !placed) {
        if (replace_running) {
            (void)platform::remove_file(swap.aside);
        } else if (auto back = platform::replace_file(swap.aside, program); !back) {
            log::app().error("could not put the old launcher back at {}: {:#}", program.string(), back.error());
        }
        return std::move(placed).error().context(fmt::format("cannot put the new launcher at {}", program.string()));
    }
    // From here on the swap stands, so a failed flush is only logged.
    if (auto synced = platform::sync_folder(program.parent_path()); !synced)
        log::app().warn("could not flush {}: {:#}", program.parent_path().string(), synced.error());
    // Comes last because the staging folder can be empty only after the rename has taken `staged`
    // out of it.
    remove_emptied_folder(staged.parent_path());
    return swap;
}

Result<void> restore_launcher(const SwappedLauncher& swap) {
    auto back = [&]() -> Result<void> {
        // The new launcher stays staged for the next try, in its staging
        // folder again when the swap removed it.
        (void)platform::create_folders_durably(swap.staged.parent_path());
        // Where replacing is possible, the rename below overwrites `program` anyway, so failing to
        // keep the new launcher staged does not stop the restore. Elsewhere the new one has to
        // leave `program` first, and if it cannot, the set-aside file is left untouched.
        if (platform::can_replace_running_program())
            (void)platform::link_or_copy_file(swap.program, swap.staged);
        else if (auto moved = platform::replace_file(swap.program, swap.staged); !moved)
            return moved;
        // This uses up the set-aside name, so a later remove_set_aside finds nothing to do.
        return platform::replace_file(swap.aside, swap.program);
    }();
    if (!back)
        return std::move(back).error().context(fmt::format("cannot put the old launcher back at {}", swap.program.string()));
    if (auto synced = platform::sync_folder(swap.program.parent_path()); !synced)
        log::app().warn("could not flush {}: {:#}", swap.program.parent_path().string(), synced.error());
    return {};
}

bool remove_set_aside(const fs::path& program) {
    const fs::path aside = set_aside_path(program);
    if (!names_something(aside))
        return true;
    // A failure is logged at debug level only, since the file may simply still be in use and the
    // caller can try again.
    if (auto removed = platform::remove_file(aside); !removed) {
        log::app().debug("the old launcher {} cannot be removed yet: {:#}", aside.string(), removed.error());
        return false;
    }
    log::app().info("removed the old launcher {}", aside.string());
    return true;
}

} // namespace launcher
