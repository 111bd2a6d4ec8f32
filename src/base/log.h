#pragma once

// Diagnostic logging: one line per event on standard output with a time
// stamp, level, target and message.
//
// Every module logs through its own target (`launcher::patch`, …). Which
// events are written is decided by a filter in the usual directive syntax,
// read from SPDLOG_LEVEL: comma-separated directives, each `target=level`
// (that target and every target below it, `launcher` covering
// `launcher::patch`), a bare `level` for every target, or a bare `target`
// for all of its levels. The most specific directive wins; a target no
// directive covers is silent. An absent or unparsable filter gives
// DEFAULT_LOG_FILTER.
//
// The loggers are safe to use from any thread. Before `init_logging` they
// write nothing.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace launcher::log {

inline constexpr std::string_view DEFAULT_LOG_FILTER = "launcher=info";
inline constexpr std::string_view FILTER_VARIABLE = "SPDLOG_LEVEL";

spdlog::logger& app();
spdlog::logger& config();
spdlog::logger& instance();
spdlog::logger& patch();
spdlog::logger& relocate();

// A parsed filter: directives in the order given.
class Filter {
public:
    struct Directive {
        std::string target; // "" matches every target
        spdlog::level::level_enum level;
    };

    // The filter for a directive string, or nothing when it does not parse.
    static std::optional<Filter> parse(std::string_view text);
    static Filter default_filter();

    // The lowest level written for `target` (`off` when nothing covers it).
    spdlog::level::level_enum level_for(std::string_view target) const;

private:
    std::vector<Directive> m_directives;
};

// Installs the standard-output sink and the filter from the environment:
// SPDLOG_LEVEL for the filter, NO_COLOR (set and non-empty) to turn colour
// codes off.
void init_logging();

// Sends every target's events to `sink` with `filter` instead; for tests and
// tools that capture the log. Formats lines as init_logging does.
void init_logging(std::shared_ptr<spdlog::sinks::sink> sink, const Filter& filter);

// What init_logging() installs, for a tool that wraps the sink: the
// standard-output sink (colour unless NO_COLOR is set and non-empty) and the
// filter of SPDLOG_LEVEL (or the default).
std::shared_ptr<spdlog::sinks::sink> standard_output_sink();
Filter filter_from_environment();

// The line layout both sinks use: "2026-01-02T03:04:05.123456Z  INFO
// launcher::patch: message", time in UTC, the level in colour.
inline constexpr const char* LINE_PATTERN = "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v";

} // namespace launcher::log
