/*
 * Tests the dispatch library's queues and helpers. It covers serial queues (order, label,
 * specifics, inline and in-place sync, alternate signal stacks on workers), the concurrent global
 * queues at three priorities with bounds on how many workers they start, groups, and semaphores. A
 * virtual clock drives after and a repeating timer on the main queue. The main queue is run both
 * by hand with runUntilIdle and by a Qt event loop, where its blocks keep their submit order among
 * Qt's posted events and blocks queued before the application exists still run once it does.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/foundation/ThreadIdentity.h"

using namespace dispatch;

TEST(SerialQueueTest, KeepsFifoOrderPerProducerAcrossProducers) {
    auto q = Queue::createSerial("test.fifo");
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<int> seen;  // touched only on q
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            // p and i are copied because the producer's loop changes them; kEach is captured under
            // its own name by value.
            for (int i = 0; i < kEach; ++i) q->async([&seen, p, i, kEach = kEach] { seen.push_back(p * kEach + i); });
        });
    for (auto& t : producers) t.join();
    // The empty sync runs behind every block already queued, so seen is complete afterwards.
    q->sync([] {});
    ASSERT_EQ(seen.size(), size_t(kProducers * kEach));
    std::vector<int> last(kProducers, -1);
    for (int v : seen) {
        int p = v / kEach;
        EXPECT_GT(v, last[p]) << "producer " << p << " out of order";
        last[p] = v;
    }
}

TEST(SerialQueueTest, SyncRunsOnTheQueueWithItsLabelAndSpecifics) {
    auto q = Queue::createSerial("test.label");
    static int key;
    q->setSpecific(&key, q.get());
    std::string label;
    const void* specific = nullptr;
    bool current = false;
    EXPECT_TRUE(q->sync([&] {
        label = currentQueueLabel();
        specific = getSpecific(&key);
        current = q->isCurrent();
    }));
    EXPECT_EQ(label, "test.label");
    EXPECT_EQ(specific, q.get());
    EXPECT_TRUE(current);
    EXPECT_FALSE(q->isCurrent());
    // Outside the queue the key has no value: specifics belong to the queue, not the calling
    // thread.
    EXPECT_EQ(getSpecific(&key), nullptr);
}

TEST(SerialQueueTest, SyncOntoTheCurrentQueueRunsInPlaceInsteadOfDeadlocking) {
    auto q = Queue::createSerial("test.reentrant");
    bool inner = false, answered = true;
    // The outer sync returns true, as in the test above; the inner one, onto the queue it is
    // already on, runs inline and returns false.
    q->sync([&] { answered = q->sync([&] { inner = true; }); });
    EXPECT_TRUE(inner);
    EXPECT_FALSE(answered);
}

TEST(SerialQueueTest, SyncInPlaceRunsOnTheCallerAfterEarlierBlocksAndBeforeLaterOnes) {
    auto q = Queue::createSerial("test.in-place");
    std::vector<int> order;  // touched only as q's blocks
    std::atomic<bool> release{false};
    // The first block spins until the releaser sets release about 50 ms later, so syncInPlace has
    // to wait behind it.
    q->async([&] {
        while (!release.load()) std::this_thread::yield();
        order.push_back(1);
    });
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.store(true);
    });
    auto caller = std::this_thread::get_id();
    std::thread::id ranOn;
    bool current = false;
    // Runs on the calling thread yet counts as on q; it starts after block 1, and block 3, queued
    // from inside it, waits until it returns even across the 20 ms sleep, giving 1, 2, 3.
    q->syncInPlace([&] {
        ranOn = std::this_thread::get_id();
        current = q->isCurrent();
        q->async([&] { order.push_back(3); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        order.push_back(2);
    });
    // Lets block 3 run before order is checked.
    q->sync([] {});
    releaser.join();
    EXPECT_EQ(ranOn, caller);
    EXPECT_TRUE(current);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueueTest, ItsThreadsHaveAnAlternateSignalStack) {
    auto q = Queue::createSerial("test.signal-stack");
    stack_t stack{};
    std::atomic<bool> done{false};
    q->async([&] {  // on the queue's worker, not inline
        // A null new stack only reads the current alternate stack into stack.
        sigaltstack(nullptr, &stack);
        done.store(true);
    });
    while (!done.load()) std::this_thread::yield();
    // The stack must be enabled and hold at least 32 KiB.
    EXPECT_FALSE(stack.ss_flags & SS_DISABLE);
    EXPECT_GE(stack.ss_size, 32u * 1024);
}

TEST(GlobalQueueTest, RunsBlocksConcurrentlyWithPriorityLabels) {
    EXPECT_EQ(Queue::global(Priority::Default)->label(), "com.apple.root.default-priority");
    EXPECT_EQ(Queue::global(Priority::High)->label(), "com.apple.root.high-priority");
    EXPECT_EQ(Queue::global(Priority::Low)->label(), "com.apple.root.low-priority");
    // Two blocks that each wait for the other can only finish when they run at once.
    Semaphore a(0), b(0);
    Group group;
    group.async(Queue::global(), [&] {
        a.signal();
        EXPECT_TRUE(b.wait(5));
    });
    group.async(Queue::global(), [&] {
        b.signal();
        EXPECT_TRUE(a.wait(5));
    });
    EXPECT_TRUE(group.wait(10));
    std::string label;
    // A sync onto a global queue runs with that queue's label.
    Queue::global(Priority::Low)->sync([&] { label = currentQueueLabel(); });
    EXPECT_EQ(label, "com.apple.root.low-priority");
}

TEST(GlobalQueueTest, ABurstOfBlockingBlocksRunsAtOnceBesideAnIdleWorker) {
    // An idle worker from earlier work must not take the whole burst alone.
    Queue::global()->sync([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Group group;
    for (int i = 0; i < 8; ++i)
        group.async(Queue::global(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); });
    // Eight 500 ms blocks take 4 s one after another; finishing in 1.2 s needs most of them to run
    // side by side.
    EXPECT_TRUE(group.wait(1.2));  // one after another they would take 4 s
    // Waits for any blocks still running before the test ends.
    group.wait();
}

TEST(GlobalQueueTest, ABurstOfShortBlocksFromSeveralThreadsStartsNoWorkerPerBlock) {
    auto count = [] {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory();
        return n;
    };
    Queue::global()->sync([] {});
    const size_t usual = count();
    // Four threads each submit 2,000 blocks of a few microseconds: a worker
    // started for every block that found none free made dozens.
    Group group;
    // The sampler loop below runs until all four submitters have counted down.
    std::atomic<int> submitting{4};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t)
        submitters.emplace_back([&] {
            for (int i = 0; i < 2000; ++i)
                group.async(Queue::global(), [] {
                    // volatile keeps the loop from being removed, so each block does a few
                    // microseconds of work.
                    volatile int sum = 0;
                    for (int k = 0; k < 2000; ++k) sum = sum + k;
                });
            --submitting;
        });
    size_t most = usual;
    while (submitting.load() > 0) most = std::max(most, count());
    for (auto& t : submitters) t.join();
    while (!group.wait(0.001)) most = std::max(most, count());
    // The submitters, the few started at once and the watch, with room for
    // workers it adds while the machine is busy elsewhere.
    EXPECT_LE(most, usual + 4 + 4 + 1 + 8);
}

TEST(GroupTest, NotifyRunsOnceEveryMemberLeft) {
    Group group;
    auto q = Queue::createSerial("test.group");
    std::atomic<int> done{0};
    // The gate holds all three members until the test releases them.
    Semaphore gate(0);
    for (int i = 0; i < 3; ++i)
        group.async(Queue::global(), [&] {
            gate.wait();
            ++done;
        });
    Semaphore notified(0);
    int seenAtNotify = -1;
    // The notify block runs on q once every member has left the group.
    group.notify(q, [&] {
        seenAtNotify = done;
        notified.signal();
    });
    // Members are still blocked on the gate, so the group is not done after 50 ms.
    EXPECT_FALSE(group.wait(0.05));
    for (int i = 0; i < 3; ++i) gate.signal();
    EXPECT_TRUE(notified.wait(5));
    EXPECT_EQ(seenAtNotify, 3);
}

TEST(SemaphoreTest, WaitTimesOutThenSucceedsAfterSignal) {
    Semaphore s(0);
    // A zero-count semaphore times out; after one signal a zero-second wait succeeds at once.
    EXPECT_FALSE(s.wait(0.01));
    s.signal();
    EXPECT_TRUE(s.wait(0));
}

class VirtualClockTest : public ::testing::Test {
protected:
    // The clock starts at virtual time 1000 and moves only by advance; TearDown restores real time
    // for later tests.
    void SetUp() override { Clock::useVirtualTime(1000); }
    void TearDown() override { Clock::useRealTime(); }
};

TEST_F(VirtualClockTest, AfterOnTheMainQueueFiresAtTheVirtualTime) {
    std::vector<double> fired;
    // Due at 1000.25 and 1000.5; advance runs due main-queue blocks before returning, so fired can
    // be checked right after it.
    after(0.25, Queue::main(), [&] { fired.push_back(Clock::now()); });
    after(0.5, Queue::main(), [&] { fired.push_back(Clock::now()); });
    // Virtual time is 1000.2, still before the first due time.
    Clock::advance(0.2);
    EXPECT_TRUE(fired.empty());
    Clock::advance(0.05);
    ASSERT_EQ(fired.size(), 1u);
    // Exactly at 1000.25 the first block fires and sees Clock::now() equal to its due time.
    EXPECT_DOUBLE_EQ(fired[0], 1000.25);
    Clock::advance(10);
    ASSERT_EQ(fired.size(), 2u);
    // The advance of 10 fires the second block at 1000.5, not at the end of the step, so advance
    // passes through each due time.
    EXPECT_DOUBLE_EQ(fired[1], 1000.5);
}

TEST_F(VirtualClockTest, RepeatingTimerFiresEachIntervalUntilCancelled) {
    auto timer = TimerSource::create(Queue::main());
    int ticks = 0;
    timer->setHandler([&] { ++ticks; });
    // First firing 0.25 s from now, then every 0.25 s.
    timer->setTimer(0.25, 0.25);
    Clock::advance(1);
    EXPECT_EQ(ticks, 0) << "a new timer is suspended";
    timer->resume();
    Clock::advance(1.0);
    // One virtual second after resume holds four firings, at 0.25, 0.5, 0.75 and 1.0.
    EXPECT_EQ(ticks, 4);
    timer->suspend();
    Clock::advance(1.0);
    EXPECT_EQ(ticks, 4);
    // Firings missed while suspended come as one at resume, then the interval goes on.
    timer->resume();
    // An advance of zero runs the one firing owed from the suspended second.
    Clock::advance(0);
    EXPECT_EQ(ticks, 5);
    Clock::advance(0.25);
    EXPECT_EQ(ticks, 6);
    bool cancelled = false;
    timer->setCancelHandler([&] { cancelled = true; });
    timer->cancel();
    Clock::advance(1.0);
    // Drains the main queue so the cancel handler has run before it is checked.
    MainQueue::runUntilIdle();
    EXPECT_EQ(ticks, 6);
    EXPECT_TRUE(cancelled);
}

TEST(MainQueueTest, ManualRunLoopRunsBlocksOnTheMainThreadWhenPumped) {
    bool ran = false;
    // Queued from another thread; without a running application the block waits until the main
    // queue is pumped.
    std::thread([&] { Queue::main()->async([&] { ran = foundation::isMainThread(); }); }).join();
    EXPECT_FALSE(ran);
    // runUntilIdle returns how many blocks it ran, here the single one queued.
    EXPECT_EQ(MainQueue::runUntilIdle(), 1);
    EXPECT_TRUE(ran);
    EXPECT_EQ(currentQueueLabel(), "com.apple.main-thread");
}

TEST(MainQueueTest, RunsOnQtsMainThreadInAnApplication) {
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0};
    // With a QCoreApplication present, main-queue blocks run from Qt's event loop on its thread.
    QCoreApplication app(argc, argv);
    std::atomic<bool> onQtMain{false};
    std::string label;
    std::thread([&] {
        Queue::main()->async([&] {
            onQtMain = QThread::currentThread() == app.thread();
            label = currentQueueLabel();
            app.quit();
        });
    }).join();
    // A watchdog: if the block never runs, exit(1) ends the loop and the test fails instead of
    // hanging.
    QTimer::singleShot(5000, &app, [&] { app.exit(1); });
    EXPECT_EQ(app.exec(), 0);
    EXPECT_TRUE(onQtMain);
    EXPECT_EQ(label, "com.apple.main-thread");
}

TEST(MainQueueTest, BlocksWaitingBeforeTheApplicationRunInOrderOnceItRuns) {
    std::vector<int> order;
    // Queued before any application exists; it must run first once the loop starts.
    std::thread([&] { Queue::main()->async([&] { order.push_back(1); }); }).join();
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0};
    QCoreApplication app(argc, argv);
    std::thread([&] {
        Queue::main()->async([&] {
            order.push_back(2);
            app.quit();
        });
    }).join();
    QTimer::singleShot(5000, &app, [&] { app.exit(1); });
    EXPECT_EQ(app.exec(), 0);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(MainQueueTest, BlocksKeepTheirPlaceAmongQtsEvents) {
    int argc = 1;
    char arg0[] = "test";
    char* argv[] = {arg0};
    QCoreApplication app(argc, argv);
    std::vector<std::string> order;
    // Posts a queued call on app, a Qt event placed in the same stream as main-queue blocks.
    auto postEvent = [&](std::string name) {
        QMetaObject::invokeMethod(
            &app, [&order, name] { order.push_back(name); }, Qt::QueuedConnection);
    };
    postEvent("event 1");
    Queue::main()->async([&] {
        order.push_back("block 1");
        // Queued from inside block 1, so it goes behind everything already posted, after event 3.
        Queue::main()->async([&] { order.push_back("block 3"); });
    });
    postEvent("event 2");
    std::thread([&] { Queue::main()->async([&] { order.push_back("block 2"); }); }).join();
    postEvent("event 3");
    // Three blocks ran; the Qt events ran too but are not counted.
    EXPECT_EQ(MainQueue::runUntilIdle(), 3);
    EXPECT_EQ(order, (std::vector<std::string>{"event 1", "block 1", "event 2", "block 2", "event 3", "block 3"}));
}
