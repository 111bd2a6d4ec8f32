// The log targets, their filter and their line format.

#include "base/log.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace launcher::log {

namespace {

constexpr std::array<std::string_view, 5> TARGETS = {
    "launcher::app", "launcher::config", "launcher::instance", "launcher::patch", "launcher::relocate",
};

// The five loggers, created once and re-pointed by init_logging.
struct Registry {
    std::array<std::shared_ptr<spdlog::logger>, TARGETS.size()> loggers;

    Registry() {
        auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
        for (std::size_t i = 0; i < TARGETS.size(); ++i) {
            loggers[i] = std::make_shared<spdlog::logger>(std::string(TARGETS[i]), sink);
            loggers[i]->set_level(spdlog::level::off);
        }
    }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    struct Name {
        std::string_view name;
        spdlog::level::level_enum level;
    };
    static constexpr Name names[] = {
        {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
        {"err", spdlog::level::err},     {"off", spdlog::level::off},
    };
    for (const auto& n : names) {
        if (text.size() != n.name.size())
            continue;
        bool same = true;
        for (std::size_t i = 0; i < text.size() && same; ++i)
            same = (text[i] | 0x20) == n.name[i];
        if (same)
            return n.level;
    }
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    if (target.empty())
        return false;
    for (char c : target)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-'))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// `prefix` covers `target` when it names the target itself or a module above it.
bool covers(std::string_view prefix, std::string_view target) {
    if (prefix.empty())
        return true;
    if (!target.starts_with(prefix))
        return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// The level as five upper-case letters, right-aligned: " INFO", "ERROR".
class LevelFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
        auto name = names[static_cast<int>(msg.level)];
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

void install(const std::shared_ptr<spdlog::sinks::sink>& sink, const Filter& filter) {
    // Lines end in "\n" on every system: a Windows console starts a new line
    // for it too, and a log piped to a file reads the same as on Linux.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    formatter->add_flag<LevelFlag>('*').set_pattern(LINE_PATTERN);
    sink->set_formatter(std::move(formatter));
    for (std::size_t i = 0; i < TARGETS.size(); ++i) {
        auto& logger = registry().loggers[i];
        logger->sinks() = {sink};
        logger->set_level(filter.level_for(TARGETS[i]));
        logger->flush_on(spdlog::level::trace);
    }
}

} // namespace

spdlog::logger& app() { return *registry().loggers[0]; }
spdlog::logger& config() { return *registry().loggers[1]; }
spdlog::logger& instance() { return *registry().loggers[2]; }
spdlog::logger& patch() { return *registry().loggers[3]; }
spdlog::logger& relocate() { return *registry().loggers[4]; }

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto part = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (part.empty())
            continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(part))
                filter.m_directives.push_back({"", *level});
            else if (valid_target(part))
                filter.m_directives.push_back({std::string(part), spdlog::level::trace});
            else
                return std::nullopt;
            continue;
        }
        auto target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!valid_target(target) || !level)
            return std::nullopt;
        filter.m_directives.push_back({std::string(target), *level});
    }
    if (filter.m_directives.empty())
        return std::nullopt;
    return filter;
}

Filter Filter::default_filter() { return *parse(DEFAULT_LOG_FILTER); }

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : m_directives)
        if (covers(d.target, target) && (!best || d.target.size() >= best->target.size()))
            best = &d;
    return best ? best->level : spdlog::level::off;
}

std::shared_ptr<spdlog::sinks::sink> standard_output_sink() {
    const char* no_color = std::getenv("NO_COLOR");
    return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(no_color && *no_color ? spdlog::color_mode::never
                                                                                       : spdlog::color_mode::always);
}

Filter filter_from_environment() {
    std::optional<Filter> filter;
    if (const char* text = std::getenv(std::string(FILTER_VARIABLE).c_str()))
        filter = Filter::parse(text);
    return filter.value_or(Filter::default_filter());
}

void init_logging() { install(standard_output_sink(), filter_from_environment()); }

void init_logging(std::shared_ptr<spdlog::sinks::sink> sink, const Filter& filter) { install(sink, filter); }

} // namespace launcher::log
