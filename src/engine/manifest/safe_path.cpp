// Placing manifest paths under a folder, and the path predicates of a check.

#include "engine/manifest/safe_path.h"

#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace launcher {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The components safe_join appends, or nothing when it refuses `rel`. The
// prefix rules are Windows' (where manifests are meant to land), applied on
// every platform: std::filesystem on POSIX knows neither drives nor
// backslashes.
std::optional<std::vector<std::string_view>> components(std::string_view rel) {
    if (rel.empty() || is_separator(rel.front()))
        return std::nullopt; // empty, a root, or a //server/share or //?/ prefix
    if (rel.size() >= 2 && is_ascii_letter(rel[0]) && rel[1] == ':')
        return std::nullopt; // a drive: C:, C:x, C:/x
    if (rel.find('\0') != std::string_view::npos)
        return std::nullopt;

    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t stop = start;
        while (stop < rel.size() && !is_separator(rel[stop]))
            ++stop;
        std::string_view part = rel.substr(start, stop - start);
        if (part == "..")
            return std::nullopt;
        if (!part.empty() && part != ".")
            out.push_back(part);
        start = stop + 1;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// The segments of `rel` split at every slash and backslash, empty ones kept.
std::vector<std::string_view> segments(std::string_view rel) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        std::size_t stop = start;
        while (stop < rel.size() && !is_separator(rel[stop]))
            ++stop;
        out.push_back(rel.substr(start, stop - start));
        if (stop == rel.size())
            return out;
        start = stop + 1;
    }
}

// Device names Windows reserves in every folder. The superscript digits
// count as digits there too.
bool is_reserved_device_name(std::string_view name) {
    constexpr std::string_view BARE[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    for (std::string_view bare : BARE)
        if (ascii_iequals(name, bare))
            return true;
    if (name.size() < 4 || !(ascii_iequals(name.substr(0, 3), "com") || ascii_iequals(name.substr(0, 3), "lpt")))
        return false;
    std::string_view digit = name.substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xc2\xb9" || digit == "\xc2\xb2" ||
           digit == "\xc2\xb3";
}

} // namespace

std::optional<std::string> windows_name_problem(std::string_view rel) {
    auto parts = components(rel);
    if (!parts)
        return std::nullopt;
    constexpr std::string_view FORBIDDEN = "<>:\"|?*";
    for (std::string_view part : *parts) {
        if (auto at = part.find_first_of(FORBIDDEN); at != std::string_view::npos)
            return fmt::format("a name holds '{}'", part[at]);
        if (part.back() == '.' || part.back() == ' ')
            return fmt::format("the name {} ends in {}", quote_path(part), part.back() == '.' ? "a dot" : "a space");
        // "NUL.txt" and "NUL .txt" name the device as well: what comes
        // before the first dot, less trailing spaces, is what counts.
        std::string_view stem = part.substr(0, part.find('.'));
        while (!stem.empty() && stem.back() == ' ')
            stem.remove_suffix(1);
        if (is_reserved_device_name(stem))
            return fmt::format("{} is a reserved device name", quote_path(stem));
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view rel) {
    auto parts = components(rel);
    if (!parts)
        return std::nullopt;
    std::filesystem::path out = root;
    for (std::string_view part : *parts) {
        // Concatenate rather than use operator/, which on Windows would let a
        // component such as "x:y" replace the whole path.
        if (out.has_filename())
            out += std::filesystem::path::preferred_separator;
        out += path_from_utf8(part);
    }
    return out;
}

std::optional<std::string> destination_key(std::string_view rel) {
    auto parts = components(rel);
    if (!parts)
        return std::nullopt;
    std::string key;
    for (std::string_view part : *parts) {
        if (!key.empty())
            key += '/';
        key += ascii_lower(part);
    }
    return key;
}

bool is_system_path(std::string_view rel) { return ascii_iequals(segments(rel).front(), "system"); }

bool is_game_executable_path(std::string_view rel) {
    auto parts = segments(rel);
    return parts.size() == 2 && ascii_iequals(parts[0], "system") && ascii_iequals(parts[1], "vexa.exe");
}

std::string quote_path(std::string_view rel) { return debug_quoted(rel); }

} // namespace launcher
