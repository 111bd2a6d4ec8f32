// Moving the launcher into the game folder after a good check.

#include "app/relocate.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;

// The components that count: without empty names (repeated or trailing
// separators) and without ".".
std::vector<fs::path> counted_components(const fs::path& path) {
    std::vector<fs::path> parts;
    for (const auto& part : path)
        if (!part.empty() && part != ".")
            parts.push_back(part);
    return parts;
}

bool same_components(const fs::path& a, const fs::path& b) {
    auto left = counted_components(a);
    auto right = counted_components(b);
    return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                      [](const fs::path& x, const fs::path& y) { return x.native() == y.native(); });
}

// Copies into a temporary file beside `target` and renames that into
// place, so that `target` holds either its old content or the whole copy,
// even when the copy fails half-way. The copy keeps the original's
// permission bits.
Result<void> copy_over(const fs::path& exe, const fs::path& target) {
    fs::path temp = target.parent_path() / fmt::format(".{}.relocating", target.filename().string());
    auto copied = platform::copy_file(exe, temp);
    auto replaced = copied ? platform::replace_file(temp, target) : std::move(copied);
    if (!replaced)
        (void)platform::remove_file(temp);
    return replaced;
}

} // namespace

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code a_ec, b_ec;
    fs::path a_canonical = fs::canonical(a, a_ec);
    fs::path b_canonical = fs::canonical(b, b_ec);
    if (!a_ec && !b_ec)
        return same_components(a_canonical, b_canonical);
    return same_components(a, b);
}

Result<RelocationOutcome> relocate_into(const std::filesystem::path& folder) {
    return relocate_into(folder, platform::current_executable());
}

Result<RelocationOutcome> relocate_into(const std::filesystem::path& folder,
                                        Result<std::filesystem::path> current_exe) {
    if (!current_exe)
        return std::move(current_exe).error().context("cannot determine current executable");
    const fs::path& exe = *current_exe;
    fs::path name = exe.filename();
    if (name.empty())
        return Error::msg("executable path has no file name");
    fs::path target = folder / name;
    fs::path dir = exe.parent_path();
    if (dir.empty())
        return Error::msg("executable path has no parent");

    if (same_folder(dir, folder))
        return RelocationOutcome::AlreadyThere{};

    if (auto created = platform::create_folders(folder); !created)
        return std::move(created).error().context(fmt::format("cannot create {}", folder.string()));

    // Within one file system a rename moves even the running program's file.
    // Its error is not worth reporting: the copy below reports its own.
    if (platform::replace_file(exe, target))
        return RelocationOutcome::Moved{target};

    if (auto copied = copy_over(exe, target); !copied)
        return std::move(copied).error().context(fmt::format("cannot copy launcher to {}", target.string()));

    // POSIX systems let us remove the running program's file; Windows
    // refuses, which leaves a copy.
    auto removed = platform::remove_file(exe);
    if (removed)
        return RelocationOutcome::Moved{target};
    log::relocate().debug("left original launcher at {}: {}", exe.string(), removed.error());
    return RelocationOutcome::Copied{target};
}

} // namespace launcher
