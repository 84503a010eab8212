// The sanitized build's defaults for its runtime (cmake/SanitizerDefaults.cpp):
// the leak check at a program's exit passes a thread whose dynamic TLS block
// begins 16 bytes into a page, which the runtime GCC 12 ships took for a block
// with a header and whose garbage range crashed the check's tracer; what only
// such a block holds is not reported, and a real leak still is.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

// Where the runtime looked for the header an older glibc wrote.
constexpr std::uintptr_t kHeaderedBlockOffset = 16;
constexpr std::uintptr_t kPageSize = 4096;
// Blocks move along the heap as threads come and go: one lands there within
// a few hundred threads.
constexpr int kMostThreads = 20000;

using SlotFunction = void** (*)();

// Starts threads one at a time until one finds its block of the test library's
// slot 16 bytes into a page. That thread puts a heap block of its own in the
// slot, so only the slot reaches it, and stays until the process ends; the
// others end at once. False when no thread's block landed there.
bool keepAThreadWithAHeaderLikeBlock() {
    void* library = dlopen(TAVLO_DYNAMIC_TLS_LIBRARY, RTLD_NOW);
    if (!library) return false;
    auto slot = reinterpret_cast<SlotFunction>(dlsym(library, "tavloDynamicTlsSlot"));
    if (!slot) return false;
    for (int i = 0; i < kMostThreads; ++i) {
        std::promise<bool> landed;
        std::future<bool> answer = landed.get_future();
        std::thread thread([slot, landed = std::move(landed)]() mutable {
            void** mine = slot();
            bool there = reinterpret_cast<std::uintptr_t>(mine) % kPageSize == kHeaderedBlockOffset;
            if (there) *mine = std::malloc(64);
            landed.set_value(there);
            if (!there) return;
            for (;;) ::pause();
        });
        if (answer.get()) {
            thread.detach();
            return true;
        }
        thread.join();
    }
    return false;
}

// A block no pointer reaches: allocated on a thread that has ended, whose
// stack the check no longer reads.
void leakABlock() {
    std::thread([] {
        char* volatile block = static_cast<char*>(std::malloc(48));
        block[0] = 1;
    }).join();
}

TEST(SanitizerDefaultsTest, TheLeakCheckAtExitPassesAThreadWhoseDynamicTlsBlockBeginsSixteenBytesIntoAPage) {
    EXPECT_EXIT(
        {
            if (!keepAThreadWithAHeaderLikeBlock()) std::_Exit(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(SanitizerDefaultsTest, ALeakBesideSuchAThreadIsStillReportedAtExit) {
    EXPECT_EXIT(
        {
            if (!keepAThreadWithAHeaderLikeBlock()) std::_Exit(2);
            leakABlock();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "detected memory leaks");
}

}  // namespace
