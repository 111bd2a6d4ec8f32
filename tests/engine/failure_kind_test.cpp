// Every fault a run can meet is classified where it is raised: the table
// raises each one against the local server and reads the kind the error
// carries to the window (not its text).

#include <cerrno>
#include <memory>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "engine/manifest/chunker.h"
#include "engine/manifest/manifest_signature.h"
#include "engine/patch_check.h"
#include "platform/os_error.h"
#include "engine/manifest/manifest_serials.h"
#include "support/os_errors.h"
#include "engine/line/retry.h"
#include "support/patch_bench.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using test::Published;
using test::Request;
using test::Response;
using test::pattern;
using test::read_file;

const Published EXE{"system/vexa.exe", pattern(700, 9)};
const Published PAK{"data/world.pak", pattern(300 * 1024, 4)};

// The rows below drive the bench from outside its member functions.
class FailureKind : public test::PatchBench {
public:
    using PatchBench::check;
    using PatchBench::check_at;
    using PatchBench::fault;
    using PatchBench::place;
    using PatchBench::publish;
    using PatchBench::publish_manifest;
};

// A row's value for a connection that dropped, whatever the transport's code.
constexpr std::uint64_t DROPPED = ~std::uint64_t{0};

TEST_F(FailureKind, EachFaultOfARunCarriesItsKind) {
    struct Row {
        const char* name;
        std::function<test::CheckRun(FailureKind&)> run;
        ErrorKind kind;
        std::uint64_t value = 0;
    };
    auto fault_pak = [](Response response) {
        return [response](FailureKind& bench) {
            bench.publish({EXE, PAK});
            bench.place(EXE);
            bench.fault(PAK.path, [response](const Request&) { return response; });
            return bench.check();
        };
    };
    const Row rows[] = {
        {"no server listening",
         [](FailureKind& bench) {
             std::string url;
             {
                 test::HttpsServer gone([](const Request&) { return Response{}; });
                 url = gone.url("/client/manifest.json");
             }
             return bench.check_at(url);
         },
         ErrorKind::Unreachable, 7}, // the transport's code: libcurl's CURLE_COULDNT_CONNECT
        {"manifest 404",
         [](FailureKind& bench) {
             bench.fault("manifest.json", [](const Request&) { return Response{.status = 404}; });
             return bench.check();
         },
         ErrorKind::ServerStatus, 404},
        {"file 503", fault_pak(Response{.status = 503}), ErrorKind::ServerStatus, 503},
        // How a dropped line reads depends on the TLS layer: a short body
        // (CURLE_PARTIAL_FILE, 18) or nothing (CURLE_GOT_NOTHING, 52) with
        // OpenSSL, a failed receive (CURLE_RECV_ERROR, 56) with Schannel.
        {"line dropped mid-body", fault_pak(Response{.body = PAK.content, .close_after = 1000}),
         ErrorKind::Unreachable, DROPPED},
        {"stall past the read time-out", fault_pak(Response{.body = PAK.content, .stall_after = 1000}),
         ErrorKind::Unreachable, 28}, // CURLE_OPERATION_TIMEDOUT, our own time-out
        {"no answer at all", fault_pak(Response{.hang_up = true}), ErrorKind::Unreachable, DROPPED},
        {"digest mismatch",
         [](FailureKind& bench) {
             bench.publish({EXE, PAK});
             bench.place(EXE);
             bench.publish_manifest(
                 test::manifest_json({EXE, {PAK.path, PAK.content, std::nullopt, std::string(64, 'a')}}));
             return bench.check();
         },
         ErrorKind::Unverified},
        {"body longer than the entry",
         [](FailureKind& bench) {
             bench.publish({EXE, PAK});
             bench.place(EXE);
             bench.publish_manifest(
                 test::manifest_json({EXE, {PAK.path, PAK.content, PAK.content.size() - 10, std::nullopt}}));
             return bench.check();
         },
         ErrorKind::Unverified},
        {"bad manifest", [](FailureKind& bench) {
             bench.publish_manifest("{\"files\": 3}");
             return bench.check();
         },
         ErrorKind::Other},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(game);
        fs::remove_all(www);
        serve();
        const test::CheckRun run = row.run(*this);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().kind(), row.kind) << run.error();
        if (row.value == DROPPED)
            EXPECT_TRUE(is_dropped_connection(run.result.error())) << run.result.error().kind_value() << " " << run.error();
        else
            EXPECT_EQ(run.result.error().kind_value(), row.value) << run.error();
    }
}

TEST_F(FailureKind, AManifestSignedByAnotherKeyOrOlderThanTheInstalledOneIsUnverified) {
    auto make_key = [] {
        auto key = SigningKey::generate();
        if (!key)
            throw std::runtime_error(key.error().full());
        return std::move(*key);
    };
    const SigningKey ours = make_key(), theirs = make_key();
    trust = ManifestTrust{ours.public_key(), dir / "cfg/manifest-serials.json"};
    publish({EXE});
    const std::string json = test::manifest_json({EXE});
    dir.write("www/client/manifest.json.sig", theirs.sign(json));
    auto run = check();
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().kind(), ErrorKind::Unverified) << run.error();

    ASSERT_TRUE(record_serial(trust->serials_file, game, 9));
    std::string older = json;
    older.insert(1, "\"serial\": 3, ");
    publish_manifest(older);
    dir.write("www/client/manifest.json.sig", ours.sign(older));
    run = check();
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().kind(), ErrorKind::Unverified) << run.error();
}

// A game file that cannot be replaced, as the system shows it: on Windows a
// program holding it open without sharing (the game running); elsewhere a
// folder that may not be written, which root meets only when the folder is
// immutable.
class HeldGameFile {
public:
    explicit HeldGameFile(const fs::path& file) : m_file(file) {
#ifdef _WIN32
        m_handle = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        m_held = m_handle != INVALID_HANDLE_VALUE;
#else
        if (::geteuid() == 0) {
            m_held = set_immutable(true);
        } else {
            fs::permissions(file.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
            m_held = true;
        }
#endif
    }
    ~HeldGameFile() {
#ifdef _WIN32
        if (m_held)
            ::CloseHandle(m_handle);
#else
        if (m_held && ::geteuid() == 0)
            set_immutable(false);
        fs::permissions(m_file.parent_path(), fs::perms::owner_all);
#endif
    }
    HeldGameFile(const HeldGameFile&) = delete;
    HeldGameFile& operator=(const HeldGameFile&) = delete;
    bool held() const { return m_held; }

private:
#ifndef _WIN32
    bool set_immutable(bool on) const {
        const int fd = ::open(m_file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
#endif
    fs::path m_file;
    bool m_held = false;
#ifdef _WIN32
    HANDLE m_handle = INVALID_HANDLE_VALUE;
#endif
};

// The verified file waits in the staging folder meanwhile, whether it was
// fetched whole or put together from chunks: once the game file is free,
// the next check installs it without fetching anything again.
TEST_F(FailureKind, AGameFileThatCannotBeReplacedIsInUseAndItsVerifiedFileWaitsForTheNextCheck) {
    const Published pak{"data/world.pak", pattern(40 * 1024, 4)};
    // The older file shares most of its chunks with the new one.
    std::string older = pak.content;
    older.replace(20 * 1024, 100, std::string(100, 'x'));
    struct Row {
        const char* name;
        bool chunked;
    };
    const Row rows[] = {{"fetched whole", false}, {"put together from chunks", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(game);
        fs::remove_all(www);
        serve();
        if (row.chunked)
            publish_chunked({EXE, pak}, ChunkLimits{1024, 4096, 16384});
        else
            publish({EXE, pak});
        place(EXE);
        place(pak.path, older);
        const std::size_t before = file_requests().size();
        std::optional<HeldGameFile> held(std::in_place, game / pak.path);
        if (!held->held())
            GTEST_SKIP() << "the game's folder cannot be made immutable here";

        auto run = check();
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error().kind(), ErrorKind::FileInUse) << run.error();
#ifndef _WIN32
        // Nobody to name: the folder refuses the rename, whoever holds the
        // file. (The Windows tests of a file in use name the program.)
        EXPECT_EQ(run.error(), fmt::format("updating data/world.pak: cannot replace {}: {:#}",
                                           (game / pak.path).string(),
                                           platform::os_error(::geteuid() == 0 ? EPERM : EACCES)));
#endif
        const auto requests = file_requests();
        const std::size_t fetched = requests.size();
        ASSERT_GT(fetched, before);
        EXPECT_EQ(requests.back().target.starts_with("/client/chunks/"), row.chunked) << requests.back().target;
        EXPECT_TRUE(read_file(part(pak.content)) == pak.content);

        held.reset(); // (Windows lets nobody read the file while it is held)
        EXPECT_TRUE(read_file(game / pak.path) == older);
        auto next = check();
        ASSERT_TRUE(next.result) << next.error();
        EXPECT_EQ(file_requests().size(), fetched);
        EXPECT_TRUE(read_file(game / pak.path) == pak.content);
        EXPECT_FALSE(fs::exists(staging()));
    }
}

// The system's codes for a full disk and a file held or not writable.
TEST(OsErrorKind, CodesOfAFullDiskAndOfAFileInUse) {
    using test::os_code;
    // ENOSPC / ERROR_DISK_FULL, EDQUOT / ERROR_HANDLE_DISK_FULL
    for (int code : {os_code(28, 112), os_code(122, 39)})
        EXPECT_EQ(platform::os_error(code).kind(), ErrorKind::NoSpace) << code;
    // ETXTBSY / ERROR_SHARING_VIOLATION, EBUSY / ERROR_LOCK_VIOLATION,
    // EACCES / ERROR_ACCESS_DENIED, EROFS / ERROR_WRITE_PROTECT
    for (int code : {os_code(26, 32), os_code(16, 33), os_code(13, 5), os_code(30, 19)})
        EXPECT_EQ(platform::os_error(code).kind(), ErrorKind::FileInUse) << code;
    EXPECT_EQ(platform::os_error(os_code(2, 2)).kind(), ErrorKind::Other); // not found
    // A kind set where the failure is raised stays through every context.
    Error wrapped = platform::os_error(os_code(26, 32)).context("updating a").with_kind(ErrorKind::Unreachable);
    EXPECT_EQ(wrapped.kind(), ErrorKind::FileInUse);
}

} // namespace
} // namespace launcher
