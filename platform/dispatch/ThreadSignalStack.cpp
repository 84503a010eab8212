/*
 * Gives each thread an alternate signal stack mapped with a guard page beneath it, and ties its
 * removal to thread exit through a thread_local owner. The exported pthread_create wraps every
 * caller's start routine in startWithSignalStack(), which installs the stack before the routine
 * runs, and passes the creation on to the next pthread_create the dynamic linker finds.
 */
#include "ThreadSignalStack.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace dispatch {

namespace {

// The guard page below the stack: a handler that runs past its end faults
// there instead of writing over whatever was mapped below it.
size_t signalStackGuardSize() {
    // Cached on the first call; being one page, it leaves the stack starting on a page boundary
    // inside the mapping.
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

struct OwnedSignalStack {
    void* mapping = nullptr;
    ~OwnedSignalStack() {
        if (!mapping) return;
        void* base = static_cast<char*>(mapping) + signalStackGuardSize();
        // Still ours: take it off the thread before the memory goes.
        stack_t current{};
        // Disabled only while the thread's alternate stack is still this mapping; one installed
        // since is left in place.
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == base) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(mapping, signalStackGuardSize() + kThreadSignalStackSize);
    }
};

thread_local OwnedSignalStack tStack;

}  // namespace

void installThreadSignalStack() {
    if (tStack.mapping) return;
    stack_t current{};
    // A thread whose alternate stack is already enabled keeps it and gets no mapping here.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    size_t guard = signalStackGuardSize();
    void* mapping = mmap(nullptr, guard + kThreadSignalStackSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + guard;
    stack.ss_size = kThreadSignalStackSize;
    // Protecting the guard page or installing the stack can fail; either way the mapping goes and
    // the thread runs without one.
    if (mprotect(mapping, guard, PROT_NONE) != 0 || sigaltstack(&stack, nullptr) != 0) {
        munmap(mapping, guard + kThreadSignalStackSize);
        return;
    }
    tStack.mapping = mapping;
}

namespace {

using ThreadCreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct SignalStackThreadStart {
    void* (*routine)(void*);
    void* argument;
};

void* startWithSignalStack(void* raw) {
    // Copied out and freed before the routine runs, since the routine may end the thread without
    // returning here.
    SignalStackThreadStart start = *static_cast<SignalStackThreadStart*>(raw);
    delete static_cast<SignalStackThreadStart*>(raw);
    installThreadSignalStack();
    return start.routine(start.argument);
}

ThreadCreateFunction nextThreadCreate() {
    // RTLD_NEXT finds the definition after this one in lookup order; looked up once and kept.
    static const auto next = reinterpret_cast<ThreadCreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

}  // namespace

}  // namespace dispatch

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) noexcept {
    dispatch::ThreadCreateFunction next = dispatch::nextThreadCreate();
    // Without a next definition no thread can be made; that, like a failed allocation, is reported
    // as EAGAIN.
    if (!next) return EAGAIN;
    auto* start = new (std::nothrow) dispatch::SignalStackThreadStart{routine, argument};
    if (!start) return EAGAIN;
    int error = next(thread, attributes, dispatch::startWithSignalStack, start);
    // On failure no thread ran startWithSignalStack, which otherwise frees the record itself.
    if (error) delete start;
    return error;
}
