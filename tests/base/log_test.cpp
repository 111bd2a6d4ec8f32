#include "base/log.h"

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

namespace launcher::log {
namespace {

using spdlog::level::level_enum;

TEST(LogFilter, DirectivesPickTheMostSpecificMatch) {
    struct Row {
        const char* name;
        const char* filter;
        const char* target;
        level_enum expected;
    };
    const Row rows[] = {
        {"default covers own modules", "launcher=info", "launcher::patch", level_enum::info},
        {"default drops other components", "launcher=info", "hyper::client", level_enum::off},
        {"prefix needs a module boundary", "launcher=info", "launcherx::patch", level_enum::off},
        {"bare level applies everywhere", "debug", "anything", level_enum::debug},
        {"specific beats general", "warn,launcher::patch=trace", "launcher::patch", level_enum::trace},
        {"general still applies to siblings", "warn,launcher::patch=trace", "launcher::app", level_enum::warn},
        {"later equal directive wins", "launcher=info,launcher=error", "launcher::app", level_enum::err},
        {"bare target means every level", "launcher::config", "launcher::config", level_enum::trace},
        {"level names ignore case and spaces", " Launcher = WARN ", "Launcher::app", level_enum::warn},
        {"off silences", "launcher=off", "launcher::app", level_enum::off},
    };
    for (const auto& row : rows) {
        auto filter = Filter::parse(row.filter);
        ASSERT_TRUE(filter) << row.name;
        EXPECT_EQ(filter->level_for(row.target), row.expected) << row.name;
    }
}

TEST(LogFilter, UnparsableTextIsRejected) {
    for (const char* text : {"", " , ", "launcher=loud", "=info", "laun cher=info", "launcher=info,??", "\xff"})
        EXPECT_FALSE(Filter::parse(text)) << '"' << text << '"';
}

TEST(Log, LineCarriesTimeLevelTargetAndMessage) {
    std::ostringstream out;
    init_logging(std::make_shared<spdlog::sinks::ostream_sink_mt>(out), Filter::default_filter());
    patch().info("manifest {}: version {}, {} files", "https://x/client/manifest.json", "None", 3);
    patch().debug("hidden at the default filter");
    EXPECT_TRUE(std::regex_match(out.str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )"
                                                       R"(launcher::patch: manifest https://x/client/)"
                                                       R"(manifest\.json: version None, 3 files\n)")))
        << out.str();
    init_logging(std::make_shared<spdlog::sinks::ostream_sink_mt>(out), *Filter::parse("off"));
}

#ifndef _WIN32
// Runs init_logging in a child whose standard output is a pipe, with the
// given environment, and returns what it wrote.
std::string stdout_of_child(const char* no_color, const char* filter) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        no_color ? setenv("NO_COLOR", no_color, 1) : unsetenv("NO_COLOR");
        filter ? setenv("SPDLOG_LEVEL", filter, 1) : unsetenv("SPDLOG_LEVEL");
        init_logging();
        app().info("shown");
        app().debug("detail");
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

TEST(Log, EnvironmentChoosesColourAndFilter) {
    const std::string escape = "\x1b[";
    EXPECT_NE(stdout_of_child(nullptr, nullptr).find(escape), std::string::npos) << "colour by default";
    EXPECT_NE(stdout_of_child("", nullptr).find(escape), std::string::npos) << "empty NO_COLOR keeps colour";
    auto plain = stdout_of_child("1", nullptr);
    EXPECT_EQ(plain.find(escape), std::string::npos);
    EXPECT_NE(plain.find("launcher::app: shown"), std::string::npos);
    EXPECT_EQ(plain.find("detail"), std::string::npos);

    auto bad = stdout_of_child("1", "not a filter!");
    EXPECT_NE(bad.find("shown"), std::string::npos) << "an unparsable filter acts as the default";
    EXPECT_EQ(bad.find("detail"), std::string::npos);
    EXPECT_NE(stdout_of_child("1", "launcher::app=debug").find("detail"), std::string::npos);
}
#endif // the child is a fork of the test process, which Windows cannot make

} // namespace
} // namespace launcher::log
