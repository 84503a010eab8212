/*
 * Tests the registry that publishes each thread's name and its running queue label so other
 * threads can look them up by kernel thread id. onThread runs the publishing code on a fresh
 * thread and does the lookup from the calling thread while that thread is still alive. The last
 * test shows a thread that has ended leaves no entry.
 */
#include "platform/foundation/ThreadRegistry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/foundation/ThreadIdentity.h"

namespace {

// Runs body on a thread of its own, then, while it still lives, check.
template <class Body, class Check>
void onThread(Body body, Check check) {
    // Stays 0 until body has run; gettid never answers 0, so the spin below knows when the id is
    // ready.
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    std::thread thread([&] {
        body();
        tid.store(::gettid());
        while (!done.load()) std::this_thread::yield();
    });
    while (!tid.load()) std::this_thread::yield();
    // check runs before done is set, so the other thread is still alive during the lookup.
    check(tid.load());
    done.store(true);
    thread.join();
}

TEST(ThreadRegistry, NamesAreKeptWholeUpTo63Bytes) {
    struct Case {
        std::string given;
        std::string kept;
    };
    // Names longer than the kernel's 15 bytes are kept, and names are cut at 63 bytes. 62 bytes
    // plus a two-byte character would reach 64, so that character is dropped whole.
    const Case cases[] = {
        {"worker-1", "worker-1"},
        {"a name well beyond the kernel's fifteen bytes", "a name well beyond the kernel's fifteen bytes"},
        {std::string(70, 'x'), std::string(63, 'x')},
        {std::string(62, 'x') + "\xc3\xa9", std::string(62, 'x')},  // é would be cut in half
    };
    for (const auto& c : cases) {
        onThread([&] { foundation::setCurrentThreadName(c.given); },
                 [&](pid_t tid) {
                     char name[foundation::kThreadRegistryNameSize];
                     ASSERT_TRUE(foundation::publishedThreadName(tid, name, sizeof name));
                     EXPECT_EQ(std::string(name), c.kept);
                 });
    }
}

TEST(ThreadRegistry, QueueLabelsAreThoseOfTheRunningBlock) {
    static const char kOuter[] = "outer.queue";
    static const char kInner[] = "inner.queue";
    onThread(
        [] {
            foundation::publishRunningQueueLabel(kOuter);
            // The second label replaces the first, so the lookup sees the most recent one.
            foundation::publishRunningQueueLabel(kInner);
        },
        [](pid_t tid) { EXPECT_EQ(foundation::publishedRunningQueueLabel(tid), kInner); });
    // A thread that published nothing has a null label, and the name lookup answers false.
    onThread([] {},
             [](pid_t tid) {
                 EXPECT_EQ(foundation::publishedRunningQueueLabel(tid), nullptr);
                 char name[8];
                 EXPECT_FALSE(foundation::publishedThreadName(tid, name, sizeof name));
             });
}

TEST(ThreadRegistry, AnEndedThreadLeavesNothingBehind) {
    pid_t ended = 0;
    std::thread([&] {
        foundation::setCurrentThreadName("short-lived");
        ended = ::gettid();
    }).join();
    char name[16];
    EXPECT_FALSE(foundation::publishedThreadName(ended, name, sizeof name));
}

}  // namespace
