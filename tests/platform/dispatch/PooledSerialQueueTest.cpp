/*
 * Tests a serial queue whose blocks run on shared pool workers instead of a thread per queue. It
 * checks that blocks from concurrent producers never overlap and keep each producer's order. It
 * also checks that a running block sees the queue's label, specifics and isCurrent, that a sync
 * onto the queue from inside runs inline, that two such queues run at once, and that making one
 * queue per short piece of work does not grow the process's threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"

using namespace dispatch;

namespace {

size_t threadCount() {
    size_t n = 0;
    // Each thread of the process has one directory under /proc/self/task, so counting directories
    // counts threads.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.is_directory() ? 1 : 0;
    return n;
}

}  // namespace

TEST(PooledSerialQueueTest, RunsOneBlockAtATimeInTheOrderOfEachProducer) {
    auto q = Queue::createPooledSerial("test.pooled.fifo");
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<int> seen;  // touched only on q
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                q->async([&, p, i] {
                    // fetch_add returns the previous count, so a nonzero value means another block
                    // was running at that moment.
                    if (running.fetch_add(1) != 0) overlapped.store(true);
                    seen.push_back(p * kEach + i);
                    running.fetch_sub(1);
                });
        });
    for (auto& t : producers) t.join();
    // The producers are joined, so every block is queued; an empty sync runs after all of them.
    q->sync([] {});
    EXPECT_FALSE(overlapped.load());
    ASSERT_EQ(seen.size(), size_t(kProducers * kEach));
    std::vector<int> last(kProducers, -1);
    for (int v : seen) {
        // Values encode producer and index: with kEach 2000, producer 2's fifth block is 2 * 2000
        // + 5 = 4005, and 4005 / 2000 gives back 2.
        const int p = v / kEach;
        EXPECT_GT(v, last[p]) << "producer " << p << " out of order";
        last[p] = v;
    }
}

TEST(PooledSerialQueueTest, BlocksRunWithItsLabelAndSpecificsAndASyncOntoItselfRunsInPlace) {
    auto q = Queue::createPooledSerial("test.pooled.label");
    // The static's address is the specifics key; its value is never used.
    static int key;
    q->setSpecific(&key, q.get());
    std::string label;
    const void* specific = nullptr;
    Semaphore done(0);
    q->async([&] {
        label = currentQueueLabel();
        specific = getSpecific(&key);
        done.signal();
    });
    // The async block runs on a pool worker, so the test waits on the semaphore before reading
    // what it recorded.
    ASSERT_TRUE(done.wait(30));
    EXPECT_EQ(label, "test.pooled.label");
    EXPECT_EQ(specific, q.get());
    bool inner = false, answered = true, current = false;
    EXPECT_TRUE(q->sync([&] {
        current = q->isCurrent();
        // A sync onto the queue from within its own block runs inline and returns false.
        answered = q->sync([&] { inner = true; });
    }));
    EXPECT_TRUE(current);
    EXPECT_TRUE(inner);
    EXPECT_FALSE(answered);
    EXPECT_FALSE(q->isCurrent());
}

TEST(PooledSerialQueueTest, TwoQueuesRunAtOnce) {
    // Each block waits for the other's: they finish only side by side.
    auto first = Queue::createPooledSerial("test.pooled.a"), second = Queue::createPooledSerial("test.pooled.b");
    Semaphore a(0), b(0);
    Group group;
    group.async(first, [&] {
        a.signal();
        EXPECT_TRUE(b.wait(5));
    });
    group.async(second, [&] {
        b.signal();
        EXPECT_TRUE(a.wait(5));
    });
    // True only if both blocks finished; run one after the other, the first would wait 5 s for b
    // and fail.
    EXPECT_TRUE(group.wait(30));
}

TEST(PooledSerialQueueTest, AQueuePerPieceOfWorkLeavesNoThreadPerQueue) {
    // The pool's workers started, and settled, before counting.
    Queue::global()->sync([] {});
    // Read after the pool's workers exist, so starting them is not counted as growth.
    const size_t usual = threadCount();
    // One queue per operation, as the cloud's operations make them: a thread
    // of its own each would still be waiting for more work after the next
    // queue's block ran.
    constexpr int kQueues = 100;
    size_t most = usual;
    for (int i = 0; i < kQueues; ++i) {
        auto q = Queue::createPooledSerial("test.pooled.per-operation");
        Semaphore ran(0);
        // Each queue runs one block and is dropped at the end of its iteration.
        q->async([&ran] { ran.signal(); });
        ASSERT_TRUE(ran.wait(30));
        most = std::max(most, threadCount());
    }
    // Allows two threads beyond the baseline across all 100 queues.
    EXPECT_LE(most, usual + 2);
}
