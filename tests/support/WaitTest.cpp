// The shared waits: what runs while a test waits, and what a wait answers.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitTest, WithoutAnApplicationTheMainQueueRunsWhileAConditionIsAwaited) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    // Work of another thread that hands its result to the main queue.
    bool arrived = false;
    std::thread worker([&] { dispatch::Queue::main()->async([&] { arrived = true; }); });
    EXPECT_TRUE(testsupport::waitUntil([&] { return arrived; }));
    worker.join();

    // A block queued by a block runs in the same round.
    int ran = 0;
    dispatch::Queue::main()->async([&] { dispatch::Queue::main()->async([&] { ++ran; }); });
    EXPECT_EQ(testsupport::runMainQueue(), 2);
    EXPECT_EQ(ran, 1);
}

TEST(WaitTest, AConditionThatNeverHoldsIsAnsweredFalseOnceTheLimitHasPassed) {
    const auto start = Clock::now();
    int looks = 0;
    EXPECT_FALSE(testsupport::waitUntil([&] { return ++looks < 0; }, 200ms));
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_GT(looks, 2) << "asked again while waiting, and once more at the end";

    const auto paused = Clock::now();
    testsupport::pumpFor(100ms);
    EXPECT_GE(Clock::now() - paused, 100ms);
}

TEST(WaitTest, WithAnApplicationQtsEventsAndTimersRunToo) {
    int argc = 1;
    char name[] = "wait_test";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    bool posted = false;
    QMetaObject::invokeMethod(
        &application, [&] { posted = true; }, Qt::QueuedConnection);
    testsupport::pumpEvents();
    EXPECT_TRUE(posted);

    bool fired = false;
    QTimer::singleShot(50, &application, [&] { fired = true; });
    EXPECT_TRUE(testsupport::waitUntil([&] { return fired; }));

    bool queued = false;
    dispatch::Queue::main()->async([&] { queued = true; });
    EXPECT_TRUE(testsupport::waitUntil([&] { return queued; }));
}

TEST(WaitTest, QuietIsARoundInWhichWhatWorkersHandedBackStartedNothingMore) {
    int argc = 1;
    char name[] = "wait_test";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    auto worker = dispatch::Queue::createSerial("com.tavlo.tests.wait-worker");
    // A Qt event hands work to the worker, whose result comes back on the
    // main queue and posts the next event: three rounds.
    int rounds = 0;
    std::function<void()> round = [&] {
        worker->async([&] {
            dispatch::Queue::main()->async([&] {
                if (++rounds < 3) QMetaObject::invokeMethod(&application, round, Qt::QueuedConnection);
            });
        });
    };
    QMetaObject::invokeMethod(&application, round, Qt::QueuedConnection);
    EXPECT_TRUE(testsupport::waitUntilQuiet([&] { worker->sync([] {}); }));
    EXPECT_EQ(rounds, 3);
}

}  // namespace
