// Reading the launcher programs a release publishes.

#include "tools/manifest/launcher_files.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/utf8.h"
#include "engine/manifest/program_file.h"
#include "engine/manifest/sha256.h"
#include "platform/fs.h"
#include "platform/os_error.h"

namespace launcher::tools {

namespace fs = std::filesystem;

namespace {

// Reads the launcher programs named by the arguments into memory and derives what a release states
// about them. The argument lists are checked as a whole first, so a wrong platform, a repeat or a
// stray version fails before a file is opened. The programs are then read one by one, with the
// matching version argument if there is one, and the first failure ends the run without a partial
// list.
Result<void> check_platform(std::string_view option, std::string_view platform) {
    if (std::find(LAUNCHER_PLATFORMS.begin(), LAUNCHER_PLATFORMS.end(), platform) == LAUNCHER_PLATFORMS.end())
        return Error::msg(fmt::format("{} {}: launchers are built for {} only", option, debug_quoted(platform),
                                      fmt::join(LAUNCHER_PLATFORMS, " and ")));
    return {};
}

// A null version means that none was given for this platform; the program must then carry its own.
Result<LauncherFile> read_one(const LauncherArgument& file, const LauncherArgument* version) {
    LauncherFile out;
    out.release.platform = file.platform;
    out.source = path_from_utf8(file.value);
    const std::string name = out.source.string();
    std::error_code ec;
    // This follows symbolic links, so a link to a regular file is accepted.
    const auto status = fs::status(out.source, ec);
    if (ec || !fs::is_regular_file(status))
        return Error::msg(fmt::format("{} is not a file", name));
    // Asking for the size first keeps an oversized file from being loaded into memory.
    const auto size = fs::file_size(out.source, ec);
    if (ec)
        return platform::os_error(ec.value()).context(fmt::format("cannot read {}", name));
    if (size == 0 || size > MAX_LAUNCHER_SIZE)
        return Error::msg(fmt::format("{} holds {} bytes; a launcher holds 1 to {}", name, size, MAX_LAUNCHER_SIZE));
    auto bytes = platform::read_file_text(out.source);
    if (!bytes)
        return std::move(bytes).error().context(fmt::format("cannot read {}", name));
    out.bytes = std::move(*bytes);
    // The size once more: the file may have changed between the two looks.
    if (out.bytes.empty() || out.bytes.size() > MAX_LAUNCHER_SIZE)
        return Error::msg(fmt::format("{} changed while it was read", name));
    // Size and digest both come from the bytes in memory, not from the earlier look at the file,
    // so they describe exactly the content returned with them.
    out.release.size = out.bytes.size();
    Sha256 sha;
    sha.update(out.bytes);
    out.release.sha256 = sha.finish_hex();

    auto program = read_program_file(std::as_bytes(std::span(out.bytes)));
    if (!program)
        return std::move(program).error().context(fmt::format("{} is not a launcher for {}", name, file.platform));
    // The platform the program itself reports must match the one it was given under, or a launcher
    // would be published for the wrong system.
    if (program->platform != file.platform)
        return Error::msg(fmt::format("{} is a program for {}, not {}", name, program->platform, file.platform));
    // Applies when both versions exist. They are compared as versions rather than as text, and a
    // mismatch is refused instead of one quietly winning.
    if (program->version && version && compare_versions(*program->version, version->value) != std::strong_ordering::equal)
        return Error::msg(fmt::format("{} says it is version {}, not {} as --launcher-version says", name,
                                      *program->version, version->value));
    // The program's own version comes first, so its spelling is the one published even when an
    // equal version was given.
    if (program->version)
        out.release.version = *program->version;
    else if (version)
        out.release.version = version->value;
    else
        return Error::msg(fmt::format("{} carries no version: give it with --launcher-version {}=V", name,
                                      file.platform));
    // Runs after the choice above, so a version from either source has to pass it.
    if (!parse_launcher_version(out.release.version))
        return Error::msg(fmt::format("the version {} of {} is not one to four numbers from 0 to 65535 joined by dots",
                                      debug_quoted(out.release.version), name));
    return out;
}

} // namespace

Result<std::vector<LauncherFile>> read_launcher_files(const std::vector<LauncherArgument>& files,
                                                      const std::vector<LauncherArgument>& versions) {
    // Compares an entry with those before it: for platforms A, B, A the third meets the first and
    // is refused. The platform check comes first, so an unknown platform given twice is reported
    // as unknown.
    auto given_twice = [](const std::vector<LauncherArgument>& list, std::string_view option) -> Result<void> {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (auto known = check_platform(option, list[i].platform); !known)
                return known;
            for (std::size_t j = 0; j < i; ++j)
                if (list[j].platform == list[i].platform)
                    return Error::msg(fmt::format("{} {} is given twice", option, list[i].platform));
        }
        return {};
    };
    if (auto valid = given_twice(files, "--launcher"); !valid)
        return std::move(valid).error();
    if (auto valid = given_twice(versions, "--launcher-version"); !valid)
        return std::move(valid).error();
    // A version without its launcher is an error, while a launcher without a version passes here
    // and is settled once the program has been read.
    for (const auto& version : versions) {
        auto file = std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.platform == version.platform; });
        if (file == files.end())
            return Error::msg(fmt::format("--launcher-version {} names no --launcher", version.platform));
    }
    std::vector<LauncherFile> out;
    // The result keeps the order of the launcher arguments, whatever the order of the versions.
    for (const auto& file : files) {
        auto version = std::find_if(versions.begin(), versions.end(), [&](const auto& v) { return v.platform == file.platform; });
        // The pointer refers into the caller's list, which outlives the call. The repeat check has
        // made the match unique.
        auto read = read_one(file, version == versions.end() ? nullptr : &*version);
        if (!read)
            return std::move(read).error();
        out.push_back(std::move(*read));
    }
    return out;
}

} // namespace launcher::tools
