// The rotating log file beside the settings.

#include "app/log_file.h"

#include <cstdio>
#include <span>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include "app/config.h"
#include "base/log.h"
#include "base/utf8.h"
#include "platform/file.h"

namespace launcher {

namespace fs = std::filesystem;

namespace {

// 0 is the file being written, "launcher.log"; 1 gives "launcher.1.log", and higher numbers are
// older.
fs::path numbered(const fs::path& dir, int n) {
    return n == 0 ? dir / "launcher.log" : dir / fmt::format("launcher.{}.log", n);
}

// The base class calls sink_it_ and flush_ with its mutex held, so the members need no lock of
// their own. The first failure to open or write sets m_off, and the sink then stays silent for the
// rest of its life.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The line layout is set by whoever installs the sink (log::init_logging).
    explicit RotatingFileSink(fs::path dir) : m_dir(std::move(dir)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        if (m_off)
            return;
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        // The file is opened by the first message, not by the constructor, so making the sink
        // touches no disk.
        if (!m_file && !open())
            return;
        // At the end as it is now: during a handover the launcher before
        // this one writes to the same file.
        if (auto size = m_file->size())
            m_size = *size;
        // With a limit of 1000, a file of 980 takes a line of 20, but one of 990 is rotated first.
        // An empty file is never rotated, so a line longer than the limit is still written whole.
        if (m_size > 0 && m_size + line.size() > LOG_FILE_LIMIT && !rotate())
            return;
        auto bytes = std::as_bytes(std::span(line.data(), line.size()));
        if (auto written = m_file->write_all_at(m_size, bytes); !written)
            return turn_off(written.error());
        m_size += line.size();
    }

    // Nothing to do: sink_it_ passes each line to the file at once and keeps none back.
    void flush_() override {}

private:
    bool open() {
        std::error_code ec;
        // The error is not looked at: without the folder, both attempts to open the file fail and
        // turn_off reports it.
        fs::create_directories(m_dir, ec);
        const fs::path path = numbered(m_dir, 0);
        // Tried first because it keeps the lines of earlier runs; the truncating mode serves when
        // there is no file yet.
        auto file = platform::File::open(path, platform::OpenMode::WriteExisting);
        if (!file)
            file = platform::File::open(path, platform::OpenMode::WriteTruncate);
        if (!file) {
            turn_off(file.error());
            return false;
        }
        auto size = file->size();
        m_size = size ? *size : 0;
        m_file = std::move(*file);
        return true;
    }

    bool rotate() {
        // Closed before the renames, since Windows can refuse to rename a file that is open.
        m_file.reset();
        std::error_code ec;
        fs::remove(numbered(m_dir, LOG_FILE_KEEP), ec);
        // Goes from the oldest down so that each target name is already free. With three kept, 3
        // is removed, then 2 becomes 3, 1 becomes 2 and launcher.log becomes 1; upwards, the first
        // rename would overwrite 1. Gaps in the numbers are normal, so errors are ignored.
        for (int n = LOG_FILE_KEEP - 1; n >= 0; --n)
            fs::rename(numbered(m_dir, n), numbered(m_dir, n + 1), ec);
        auto file = platform::File::open(numbered(m_dir, 0), platform::OpenMode::WriteTruncate);
        if (!file) {
            turn_off(file.error());
            return false;
        }
        m_file = std::move(*file);
        m_size = 0;
        return true;
    }

    // Prints to stderr instead of logging: a log call from here would come back to this sink,
    // whose mutex is already held. As m_off ends all further attempts, the message appears once.
    void turn_off(const Error& error) {
        m_off = true;
        m_file.reset();
        fmt::print(stderr, "the log file in {} cannot be written: {:#}\n",
                   utf8_text(m_dir).value_or("the settings folder"), error);
    }

    fs::path m_dir;
    std::optional<platform::File> m_file;
    std::uint64_t m_size = 0;
    bool m_off = false;
};

} // namespace

fs::path log_dir() { return settings_dir(); }

std::shared_ptr<spdlog::sinks::sink> make_log_file_sink(const fs::path& dir) {
    return std::make_shared<RotatingFileSink>(dir);
}

void init_logging_with_file() {
    auto both = std::make_shared<spdlog::sinks::dist_sink_mt>();
    // Both sinks join before init_logging, because dist_sink hands a line layout on only to the
    // sinks it holds at that moment.
    both->add_sink(log::standard_output_sink());
    both->add_sink(make_log_file_sink(log_dir()));
    log::init_logging(both, log::filter_from_environment());
}

} // namespace launcher
