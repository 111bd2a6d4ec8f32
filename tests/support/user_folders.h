#pragma once

// A fixture for code that reads the per-user folders and logs. For the
// test's duration HOME, XDG_CONFIG_HOME (home/cfg) and XDG_DATA_HOME
// (home/data) point into a temporary folder, and the launcher's log lines,
// under the default filter, collect in `log_lines`.

#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "base/log.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace launcher::test {

class UserFolders : public ::testing::Test {
protected:
    TempDir home;
    EnvGuard home_var{"HOME", home.path().string()};
    EnvGuard config_var{"XDG_CONFIG_HOME", (home / "cfg").string()};
    EnvGuard data_var{"XDG_DATA_HOME", (home / "data").string()};
    std::ostringstream log_lines;

    void SetUp() override {
#ifdef _WIN32
        // There the settings live in the shell's roaming AppData folder,
        // which no variable moves; WindowsKnownFolders covers where.
        GTEST_SKIP() << "the user folders cannot be moved to a temporary home on Windows";
#endif
        log::init_logging(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines), log::Filter::default_filter());
    }
    void TearDown() override {
        log::init_logging(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines), *log::Filter::parse("off"));
    }
};

} // namespace launcher::test
