// The log file beside the settings: lines as standard output has them,
// rotated at its size limit, the oldest dropped.

#include "app/log_file.h"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "base/log.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Points the loggers away from the file sink, so that its file is closed
// before the test reads it and its folder is removed (Windows keeps the
// folder of an open file).
void close_log_file() {
    log::init_logging(std::make_shared<spdlog::sinks::null_sink_mt>(), *log::Filter::parse("off"));
}

TEST(LogFile, RotatesAtItsLimitAndKeepsTheNewestFiles) {
    test::TempDir dir;
    const fs::path logs = dir / "korvane/config"; // made by the sink
    auto sink = make_log_file_sink(logs);
    log::init_logging(sink, log::Filter::default_filter());
    const std::string filler(400, 'x');
    // Enough for the current file and more than LOG_FILE_KEEP full ones.
    const std::uint64_t lines = (LOG_FILE_KEEP + 2) * LOG_FILE_LIMIT / 400;
    for (std::uint64_t i = 0; i < lines; ++i)
        log::app().info("line {} {}", i, filler);
    log::app().info("the last line");
    close_log_file();

    const std::string newest = test::read_file(logs / "launcher.log");
    EXPECT_NE(newest.find("INFO launcher::app: the last line\n"), std::string::npos);
    EXPECT_EQ(newest.find('\x1b'), std::string::npos) << "no colour codes in the file";
    for (int n = 1; n <= LOG_FILE_KEEP; ++n) {
        const fs::path older = logs / fmt::format("launcher.{}.log", n);
        ASSERT_TRUE(fs::exists(older)) << older;
        EXPECT_LE(fs::file_size(older), LOG_FILE_LIMIT);
        EXPECT_GT(fs::file_size(older), LOG_FILE_LIMIT - 1000);
    }
    EXPECT_FALSE(fs::exists(logs / fmt::format("launcher.{}.log", LOG_FILE_KEEP + 1)));
    // In order: the first line of launcher.1.log follows the last of launcher.2.log.
    const std::string one = test::read_file(logs / "launcher.1.log"), two = test::read_file(logs / "launcher.2.log");
    auto number = [](const std::string& line) { return std::stoull(line.substr(line.find("line ") + 5)); };
    const std::string last_of_two = two.substr(two.rfind('\n', two.size() - 2) + 1);
    EXPECT_EQ(number(one.substr(0, one.find('\n'))), number(last_of_two) + 1);
}

// A launcher started again appends to the file it left.
TEST(LogFile, AppendsToTheFileOfAnEarlierRun) {
    test::TempDir dir;
    dir.write("logs/launcher.log", "an earlier run\n");
    auto sink = make_log_file_sink(dir / "logs");
    log::init_logging(sink, log::Filter::default_filter());
    log::app().info("this run");
    close_log_file();
    const std::string text = test::read_file(dir / "logs/launcher.log");
    EXPECT_TRUE(text.starts_with("an earlier run\n")) << text;
    EXPECT_NE(text.find("INFO launcher::app: this run\n"), std::string::npos) << text;
}

} // namespace
} // namespace launcher
