/*
 * Runs patch checks against a test server and compares the events, log lines and files they leave
 * behind. Most tests publish a set of files, place those the client should already have, start a
 * worker and then read its channel until the sending end is gone, because only then is the event
 * list complete. Two tests watch a weak pointer to the repaint counter instead, which expires once
 * the thread has let go of its callable. The parameterised cancel tests call the run directly on
 * the test's own thread, so that the cancel flag is set at an exact event.
 */
#include "engine/patch_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/patch_bench.h"
#include "support/table_rows.h"

namespace launcher {
namespace {

using test::PrintTo; // table rows print by name

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Published;
using test::Request;
using test::Response;
using test::pattern;
using test::read_file;

const Published EXE{"system/vexa.exe", pattern(700, 9)};
constexpr std::uint64_t MiB = 1024 * 1024;

using Worker = test::PatchBench;

// If disconnected stays false, the deadline passed and the events may be incomplete, so the tests
// assert it before they look at the list.
struct Received {
    std::vector<PatchEvent> events;
    bool disconnected = false;
};

// Every event of a started worker, until its sending end is gone (or 20 s).
Received receive_all(Receiver<PatchEvent>& receiver) {
    Received received;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        // A fresh event for each pass, since the previous one may have been moved into the list.
        PatchEvent event;
        switch (receiver.try_recv(event)) {
        case RecvStatus::Value: received.events.push_back(std::move(event)); break;
        case RecvStatus::Empty: std::this_thread::sleep_for(1ms); break;
        case RecvStatus::Disconnected: received.disconnected = true; return received;
        }
    }
    // Reached only when the 20 s run out; disconnected is still false here, and the caller's
    // assertion fails instead of the test hanging.
    return received;
}

// Ready and Failed both count as final, and a run must send exactly one of them. A count of 2
// would mean that a run reported its end twice.
std::size_t finals(const std::vector<PatchEvent>& events) {
    return std::count_if(events.begin(), events.end(), [](const PatchEvent& e) { return e.is_final(); });
}

TEST_F(Worker, SuccessEndsWithReadyThenDisconnects) {
    publish({EXE, {"system/a.dll", pattern(5000)}});
    place(EXE);
    // The callable runs on the worker's thread while this test holds the same counter, hence an
    // atomic behind a shared pointer.
    auto repaints = std::make_shared<std::atomic<int>>(0);

    PatchWorker worker;
    auto started = worker.start(manifest_url(), game, CheckKind::System, [repaints] { ++*repaints; }, settings);
    auto received = receive_all(started.events);
    ASSERT_TRUE(received.disconnected);
    EXPECT_EQ(received.events, (std::vector<PatchEvent>{PatchEvent::Connecting{}, PatchEvent::Checking{0, 2},
                                                        PatchEvent::Checking{1, 2}, PatchEvent::Checking{2, 2},
                                                        PatchEvent::Updating{"system/a.dll", 5000, 5000},
                                                        PatchEvent::Ready{}}));
    // One repaint for each of the six events above. The count is compared only after the
    // disconnect, because an event can be received before the repaint that follows its send has
    // run.
    EXPECT_EQ(*repaints, 6);
    EXPECT_FALSE(is_cancelled(started.cancel));
    EXPECT_TRUE(logged("INFO launcher::patch: patch complete: 2 files checked, 1 downloaded, 5000 bytes"));
    EXPECT_EQ(read_file(game / "system/a.dll"), pattern(5000));
}

// With the three files already in place, the comparisons count from 0 to 3 and the run goes
// straight to Ready, with no Updating between.
TEST_F(Worker, NothingToDownloadSendsNoUpdating) {
    const std::vector<Published> files = {EXE, {"system/a.dll", "a"}, {"data/b.pak", "b"}};
    publish(files);
    for (const auto& file : files)
        place(file);

    PatchWorker worker;
    auto started = worker.start(manifest_url(), game, CheckKind::Full, {}, settings);
    auto received = receive_all(started.events);
    ASSERT_TRUE(received.disconnected);
    EXPECT_EQ(received.events, (std::vector<PatchEvent>{PatchEvent::Connecting{}, PatchEvent::Checking{0, 3},
                                                        PatchEvent::Checking{1, 3}, PatchEvent::Checking{2, 3},
                                                        PatchEvent::Checking{3, 3}, PatchEvent::Ready{}}));
    EXPECT_TRUE(logged("INFO launcher::patch: patch complete: 3 files checked, 0 downloaded, 0 bytes"));
}

TEST_F(Worker, FailureSendsTheWholeChain) {
    const std::string content = pattern(5000);
    publish({EXE, {"system/a.dll", content}});
    place(EXE);
    // One byte less than the published 5000, which gives the "got 4999 of 5000 bytes" below. The
    // handler holds content by reference; content is declared before the worker and so outlives
    // it.
    fault("system/a.dll", [&](const Request&) { return Response{.body = content.substr(0, 4999)}; });

    PatchWorker worker;
    auto started = worker.start(manifest_url(), game, CheckKind::System, {}, settings);
    auto received = receive_all(started.events);
    ASSERT_TRUE(received.disconnected);
    ASSERT_FALSE(received.events.empty());
    EXPECT_EQ(finals(received.events), 1u);
    // The line ended early: the window reads that as a server out of reach.
    EXPECT_EQ(received.events.back(), PatchEvent(PatchEvent::Failed{"updating system/a.dll: got 4999 of 5000 bytes",
                                                                    {},
                                                                    ErrorKind::Unreachable}));
    // The chain holds the links separately, outermost first; the message is the same links joined
    // with ": ".
    EXPECT_EQ(received.events.back().get<PatchEvent::Failed>()->chain,
              (std::vector<std::string>{"updating system/a.dll", "got 4999 of 5000 bytes"}));
    EXPECT_TRUE(logged("ERROR launcher::patch: patch failed: updating system/a.dll: got 4999 of 5000 bytes"));
}

TEST_F(Worker, UnreachableServerNamesTheManifestAddressTwice) {
    // Declared outside the block because the address must outlive the server it came from.
    std::string url;
    {
        test::HttpsServer gone(test::serve_folder(www)); // its port is closed once it goes
        url = gone.url("/client/manifest.json");
    }
    PatchWorker worker;
    auto started = worker.start(url, game, CheckKind::System, {}, settings);
    auto received = receive_all(started.events);
    ASSERT_TRUE(received.disconnected);
    // Without a manifest there is nothing to count, so no Checking event comes between Connecting
    // and Failed.
    ASSERT_EQ(received.events.size(), 2u);
    EXPECT_EQ(received.events[0], PatchEvent(PatchEvent::Connecting{}));
    auto failed = received.events[1].get<PatchEvent::Failed>();
    ASSERT_TRUE(failed);
    const std::string prefix = fmt::format("requesting {0}: requesting {0}: ", url);
    EXPECT_TRUE(failed->message.starts_with(prefix)) << failed->message;
    // Only the length is checked, as the wording of the last link belongs to the client library.
    EXPECT_GT(failed->message.size(), prefix.size()) << "the client's own error follows";
    EXPECT_TRUE(logged("ERROR launcher::patch: patch failed: " + failed->message));
}

TEST_F(Worker, DroppedReceiverDoesNotDisturbTheRun) {
    publish({EXE, {"system/a.dll", pattern(5000)}});
    place(EXE);
    auto repaints = std::make_shared<std::atomic<int>>(0);
    // Watches the counter without keeping it alive. Once the test drops its own pointer, only the
    // worker's callable holds the counter, so expiry shows that the callable has been destroyed.
    std::weak_ptr<std::atomic<int>> held_by_worker = repaints;
    PatchWorker worker;
    {
        auto started = worker.start(manifest_url(), game, CheckKind::System, [repaints] { ++*repaints; }, settings);
        repaints.reset();
    } // the receiving end goes at once

    // The worker releases its reporter, and the repaint callable, when done.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // No receiver is left to report a disconnect, so the end of the run is seen through the weak
    // pointer. The file and the log are read only after that.
    while (!held_by_worker.expired() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(held_by_worker.expired());
    EXPECT_EQ(read_file(game / "system/a.dll"), pattern(5000));
    EXPECT_TRUE(logged("INFO launcher::patch: patch complete: 2 files checked, 1 downloaded, 5000 bytes"));
}

// The repaint callable runs inside the check, after each send; the first
// call throws here, as a bug anywhere in the run would.
TEST_F(Worker, AnExceptionInsideTheRunEndsItAsAFailure) {
    publish({EXE});
    struct Row {
        const char* name;
        // Called from within the first repaint, the one that follows Connecting.
        std::function<void()> raise;
        // Expected both as the text of the Failed event and at the end of the log line. A thrown
        // int carries no text of its own, so the second row expects the bare prefix.
        const char* message;
    };
    const Row rows[] = {
        {"std::exception", [] { throw std::runtime_error("repaint broke"); }, "unexpected exception: repaint broke"},
        {"anything else", [] { throw 42; }, "unexpected exception"},
    };
    for (const auto& row : rows) {
        // Shared, so that copies of the callable count together. The Failed event triggers a
        // repaint too; that is call 2, which must return normally for the run to end cleanly.
        auto calls = std::make_shared<std::atomic<int>>(0);
        PatchWorker worker;
        auto throw_once = [calls, raise = row.raise] {
            if (++*calls == 1)
                raise();
        };
        auto started = worker.start(manifest_url(), game, CheckKind::System, throw_once, settings);
        auto received = receive_all(started.events);
        ASSERT_TRUE(received.disconnected) << row.name;
        EXPECT_EQ(received.events, (std::vector<PatchEvent>{PatchEvent::Connecting{}, PatchEvent::Failed{row.message}}))
            << row.name;
        EXPECT_TRUE(logged(std::string("ERROR launcher::patch: patch failed: ") + row.message))
            << row.name << testing::PrintToString(log_lines());
    }
}

// The wait below stops at the final event, not at the disconnect, so the first thread may still be
// winding down when the second start is called. That is the moment this test is about.
TEST_F(Worker, ANewStartJoinsTheFinishedRunFirst) {
    publish({EXE});
    place(EXE);
    PatchWorker worker;
    auto repaints = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<std::atomic<int>> held_by_first = repaints;
    auto first = worker.start(manifest_url(), game, CheckKind::System, [repaints] { ++*repaints; }, settings);
    // Without this reset the test itself would keep the counter alive and the expiry check below
    // could never pass.
    repaints.reset();
    PatchEvent event;
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !event.is_final() && std::chrono::steady_clock::now() < deadline;)
        if (first.events.try_recv(event) != RecvStatus::Value)
            std::this_thread::sleep_for(1ms);
    ASSERT_EQ(event, PatchEvent(PatchEvent::Ready{}));

    auto second = worker.start(manifest_url(), game, CheckKind::Full, {}, settings);
    EXPECT_TRUE(held_by_first.expired()) << "the first thread has ended and released its reporter";
    auto received = receive_all(second.events);
    ASSERT_TRUE(received.disconnected);
    EXPECT_EQ(received.events.back(), PatchEvent(PatchEvent::Ready{}));
    EXPECT_FALSE(is_cancelled(second.cancel));
}

// What closing the window does to a check that waits on the network: the
// owner goes, and with it the thread, having reported the cancel.
TEST_F(Worker, DestroyingTheOwnerCancelsAndJoinsAStalledRun) {
    const std::string big = pattern(2 * MiB, 3);
    publish({EXE, {"data/big.pak", big}});
    place(EXE);
    fault("data/big.pak", [&](const Request&) { return Response{.body = big, .stall_after = MiB}; });
    // Longer than the test takes to reach the stall, so the read still waits
    // when the flag is set.
    settings.read_timeout = 3s;
    auto repaints = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<std::atomic<int>> held_by_worker = repaints;
    // Kept outside the worker's block, so that the receiver and the cancel flag can still be read
    // after the worker is destroyed.
    std::optional<StartedWorker> started;
    std::vector<PatchEvent> events;
    {
        PatchWorker worker;
        started = worker.start(manifest_url(), game, CheckKind::Full, [repaints] { ++*repaints; }, settings);
        repaints.reset();
        // The event at the first MiB comes just before the read that stalls.
        const PatchEvent stall = PatchEvent::Updating{"data/big.pak", MiB, 2 * MiB};
        PatchEvent event;
        for (auto deadline = std::chrono::steady_clock::now() + 20s;
             (events.empty() || events.back() != stall) && std::chrono::steady_clock::now() < deadline;)
            if (started->events.try_recv(event) == RecvStatus::Value)
                events.push_back(event);
            else
                std::this_thread::sleep_for(1ms);
        ASSERT_EQ(events.back(), stall);
        // Gives the thread time to enter the stalled read. 200 ms is far below the 3 s read
        // timeout, so the run is still waiting when the block ends and the worker is destroyed.
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(is_cancelled(started->cancel));
    EXPECT_TRUE(held_by_worker.expired()) << "the thread has ended";
    PatchEvent event;
    RecvStatus status;
    // The thread has ended, so what it sent is already queued and no sleep is needed: the loop
    // takes the remaining events and stops at the first other status.
    while ((status = started->events.try_recv(event)) == RecvStatus::Value)
        events.push_back(event);
    EXPECT_EQ(status, RecvStatus::Disconnected);
    EXPECT_EQ(events.back(), PatchEvent(PatchEvent::Failed{"Cancelled"}));
    EXPECT_EQ(finals(events), 1u);
    EXPECT_TRUE(logged("INFO launcher::patch: patch cancelled: updating data/big.pak"))
        << testing::PrintToString(log_lines());
}

// A cancel set the moment `trigger` has been sent.
struct CancelRow {
    // Becomes part of the test's name through the generator at the end of the table, so it may
    // hold only letters, digits and underscores.
    const char* name;
    // A function rather than a list, so that the contents are built when the test runs and not
    // when the table is.
    std::function<std::vector<Published>()> files;
    std::size_t current; // how many of the files, from the first, are already in place
    // Matched by equality, so its figures must be exactly those the run sends: Checking{5, 10}
    // fires after the fifth of ten comparisons, not at 4 or 6.
    PatchEvent trigger;
    std::vector<PatchEvent> tail; // the last events of the run
    // A format string; {url} is replaced by the manifest address, known only once the bench is
    // running.
    const char* log;
};

class CancelledWorker : public test::PatchBench, public testing::WithParamInterface<CancelRow> {};

TEST_P(CancelledWorker, ReportsCancelledUnlessTheRunHadFinished) {
    const CancelRow& row = GetParam();
    auto files = row.files();
    publish(files);
    for (std::size_t i = 0; i < row.current; ++i)
        place(files[i]);

    // run_worker on this thread, so the repaint request after each send
    // can take the event in and set the flag at once.
    auto [sender, receiver] = make_channel<PatchEvent>();
    std::vector<PatchEvent> events;
    // Serves as the repaint callable. Each event is compared with the trigger before it is moved
    // into the list, and the flag is set before the run gets control back from that send.
    auto take = [&] {
        PatchEvent event;
        while (receiver.try_recv(event) == RecvStatus::Value) {
            if (event == row.trigger)
                cancel->store(true);
            events.push_back(std::move(event));
        }
    };
    run_worker(ProgressReporter(std::move(sender), take), PatchJob{manifest_url(), game, cancel, CheckKind::Full},
               settings);
    take();

    // Keeps the iterator below from being moved back past the beginning when a run sends too few
    // events.
    ASSERT_GE(events.size(), row.tail.size());
    // Only the end of the list is compared. In the row that cancels at Checking{5, 10}, the
    // cancelled event must follow directly, with no Checking{6, 10} between.
    EXPECT_EQ(std::vector(events.end() - row.tail.size(), events.end()), row.tail);
    EXPECT_EQ(finals(events), 1u);
    EXPECT_TRUE(logged(fmt::format(fmt::runtime(row.log), fmt::arg("url", manifest_url()))))
        << testing::PrintToString(log_lines());
}

// The executable and nine small files, which makes the total of 10 in the rows below. A row with
// current 5 has the executable and f1 to f4 in place.
std::vector<Published> ten_files() {
    std::vector<Published> files = {EXE};
    for (int i = 1; i <= 9; ++i)
        files.push_back({fmt::format("system/f{}.dat", i), pattern(100, i)});
    return files;
}

const PatchEvent CANCELLED = PatchEvent::Failed{"Cancelled"};

// The rows set the flag at ever later points of a run. The first three end as cancelled; in the
// last the flag comes after the tenth of ten comparisons, and the run still ends with Ready.
INSTANTIATE_TEST_SUITE_P(
    Rows, CancelledWorker,
    testing::Values(
        // The manifest request stops at once.
        CancelRow{"DuringTheManifestFetch", ten_files, 0, PatchEvent::Connecting{},
                  {PatchEvent::Connecting{}, CANCELLED}, "INFO launcher::patch: patch cancelled: requesting {url}"},
        CancelRow{"DuringTheCheck", ten_files, 5, PatchEvent::Checking{5, 10},
                  {PatchEvent::Checking{5, 10}, CANCELLED}, "INFO launcher::patch: patch cancelled: cancelled"},
        // The log names only the outermost message.
        CancelRow{"DuringADownload", [] { return std::vector<Published>{EXE, {"data/big.pak", pattern(3 * MiB)}}; },
                  1, PatchEvent::Updating{"data/big.pak", MiB, 3 * MiB},
                  {PatchEvent::Updating{"data/big.pak", MiB, 3 * MiB}, CANCELLED},
                  "INFO launcher::patch: patch cancelled: updating data/big.pak"},
        // Nothing polls the flag after the last comparison of a current client.
        CancelRow{"AfterTheLastEntry", ten_files, 10, PatchEvent::Checking{10, 10},
                  {PatchEvent::Checking{10, 10}, PatchEvent::Ready{}},
                  "INFO launcher::patch: patch complete: 10 files checked, 0 downloaded, 0 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace launcher
