// What the alternate signal stack every thread gets costs a thread's start:
// a thread started and joined through the program's pthread_create (which
// maps the stack and its guard page, installs it, and unmaps it as the thread
// ends) beside the same through the C library's own pthread_create, and
// through std::thread, which comes to the program's too.
//   thread_start_bench
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <thread>


namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The definition after the program's: the C library's.
CreateFunction libraryCreate() {
    static const auto create = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    return create;
}

// 1 when the thread runs with an alternate stack.
void* hasSignalStack(void*) {
    stack_t current{};
    bool has = sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(has));
}

void startAndJoin(benchmark::State& state, CreateFunction create, bool expectsStack) {
    for (auto _ : state) {
        pthread_t thread;
        if (create(&thread, nullptr, hasSignalStack, nullptr) != 0) {
            state.SkipWithError("pthread_create failed");
            return;
        }
        void* result = nullptr;
        pthread_join(thread, &result);
        if ((result != nullptr) != expectsStack) {
            state.SkipWithError(expectsStack ? "a thread without its stack" : "a thread with a stack");
            return;
        }
    }
}

void BM_ThreadStartCLibrary(benchmark::State& state) { startAndJoin(state, libraryCreate(), false); }
BENCHMARK(BM_ThreadStartCLibrary)->UseRealTime();

void BM_ThreadStartWithSignalStack(benchmark::State& state) { startAndJoin(state, pthread_create, true); }
BENCHMARK(BM_ThreadStartWithSignalStack)->UseRealTime();

void BM_StdThreadWithSignalStack(benchmark::State& state) {
    for (auto _ : state) {
        bool has = false;
        std::thread([&has] { has = hasSignalStack(nullptr) != nullptr; }).join();
        if (!has) {
            state.SkipWithError("a std::thread without its stack");
            return;
        }
    }
}
BENCHMARK(BM_StdThreadWithSignalStack)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
