/*
 * Checks the channel that carries patch events between threads, the reporter built on its sending
 * end, and which events end a run. Values are queued by senders and polled without waiting, so a
 * reader tells an empty queue from one whose senders are gone. The reporter adds a repaint
 * callback to each send.
 */
#include "engine/progress/progress.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace launcher {
namespace {

std::vector<PatchEvent> drain(Receiver<PatchEvent>& rx) {
    std::vector<PatchEvent> out;
    PatchEvent e;
    // Stops on Empty as well as on Disconnected, so it returns only what was sent before the call.
    while (rx.try_recv(e) == RecvStatus::Value)
        out.push_back(e);
    return out;
}

TEST(Channel, ReceiverSeesValuesInOrderThenDisconnect) {
    auto [tx, rx] = make_channel<int>();
    int v = 0;
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Empty);
    {
        // This copy keeps the channel connected after the producer's sender has been destroyed
        // with its thread.
        Sender<int> second = tx;
        std::thread producer([s = std::move(tx)]() mutable {
            for (int i = 0; i < 1000; ++i)
                s.send(i);
        });
        // Joining before the last send fixes the order: 0 to 999 are queued, then 1000.
        producer.join();
        EXPECT_TRUE(second.send(1000));
    }
    for (int i = 0; i <= 1000; ++i) {
        ASSERT_EQ(rx.try_recv(v), RecvStatus::Value);
        ASSERT_EQ(v, i);
    }
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Disconnected);
}

TEST(Channel, SendsAfterReceiverIsGoneAreDropped) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_TRUE(tx.send("kept"));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("dropped"));
}

TEST(ProgressReporter, EverySendAsksForARepaintEvenWhenDropped) {
    auto [tx, rx] = make_channel<PatchEvent>();
    int repaints = 0;
    ProgressReporter reporter(std::move(tx), [&] { ++repaints; });
    reporter.send(PatchEvent::Connecting{});
    reporter.send(PatchEvent::Checking{0, 2});
    EXPECT_EQ(drain(rx), (std::vector<PatchEvent>{PatchEvent::Connecting{}, PatchEvent::Checking{0, 2}}));
    EXPECT_EQ(repaints, 2);
    { auto gone = std::move(rx); }
    reporter.send(PatchEvent::Ready{});
    EXPECT_EQ(repaints, 3);
}

TEST(PatchEvent, OnlyReadyAndFailedAreFinal) {
    EXPECT_FALSE(PatchEvent(PatchEvent::Connecting{}).is_final());
    EXPECT_FALSE(PatchEvent(PatchEvent::Updating{"a", 1, 2}).is_final());
    EXPECT_TRUE(PatchEvent(PatchEvent::Ready{}).is_final());
    EXPECT_TRUE(PatchEvent(PatchEvent::Failed{"Cancelled"}).is_final());
}

} // namespace
} // namespace launcher
