#pragma once

// The launcher's log on disk, beside the settings, so that a player who
// meets a failure has something to send, even from a program without a
// console. "launcher.log" grows to LOG_FILE_LIMIT; then it becomes
// "launcher.1.log", the older ones move up, and "launcher.<LOG_FILE_KEEP>.log"
// is dropped. Lines are written as they come, in the layout of standard
// output, without colour. Each line goes at the end of the file as it is
// then, so that the two launchers of a handover can both write it.

#include <cstdint>
#include <filesystem>
#include <memory>

#include <spdlog/sinks/sink.h>

namespace launcher {

inline constexpr std::uint64_t LOG_FILE_LIMIT = 1024 * 1024;
inline constexpr int LOG_FILE_KEEP = 3;

// The folder the log files are in: the settings folder.
std::filesystem::path log_dir();

// A sink writing to `dir`/launcher.log with the rotation above. The folder
// is made when missing; a file that cannot be written turns the sink off
// (the standard output goes on) after one line on standard error.
std::shared_ptr<spdlog::sinks::sink> make_log_file_sink(const std::filesystem::path& dir);

// Standard output and the log file in log_dir(), with the filter of the
// environment: the window's logging.
void init_logging_with_file();

} // namespace launcher
