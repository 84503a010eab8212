#include "platform/dispatch/ThreadSignalStack.h"

#include "tests/support/AddressSanitizer.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <QThread>
#include <functional>
#include <thread>

namespace {

// The calling thread's alternate stack: its size, 0 when it has none.
size_t signalStackSize() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE)) return 0;
    return current.ss_size;
}

// The least a thread's stack holds: ours, or under AddressSanitizer (which
// gives its threads one of its own unless told not to, and then keeps it)
// any.
#if TAVLO_ADDRESS_SANITIZER
constexpr size_t kLeastSize = 1;
#else
constexpr size_t kLeastSize = dispatch::kThreadSignalStackSize;
#endif

// Whoever starts the thread, it runs its own code on a thread that already
// has its stack: a plain pthread_create, a std::thread, a QThread.
TEST(ThreadSignalStackTest, EveryThreadHasItsStackBeforeItsOwnCodeRuns) {
    const std::pair<const char*, std::function<size_t()>> starts[] = {
        {"pthread_create",
         [] {
             pthread_t thread;
             size_t size = 0;
             auto routine = [](void* out) -> void* {
                 *static_cast<size_t*>(out) = signalStackSize();
                 return nullptr;
             };
             if (pthread_create(&thread, nullptr, routine, &size) != 0) return size_t{0};
             pthread_join(thread, nullptr);
             return size;
         }},
        {"std::thread",
         [] {
             size_t size = 0;
             std::thread([&size] { size = signalStackSize(); }).join();
             return size;
         }},
        {"QThread",
         [] {
             size_t size = 0;
             std::unique_ptr<QThread> thread(QThread::create([&size] { size = signalStackSize(); }));
             thread->start();
             thread->wait();
             return size;
         }},
    };
    for (const auto& [name, start] : starts) EXPECT_GE(start(), kLeastSize) << name;
}

}  // namespace
