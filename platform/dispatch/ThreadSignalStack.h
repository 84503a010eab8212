#pragma once
// Every thread of the program gets its own alternate signal stack (64 KiB
// above a guard page) before it runs its own code, so a fault handler can
// still run when the thread has overflowed its stack. A thread that already
// has one (a sanitizer's) keeps it. The stack goes when the thread ends.
//
// The program's threads are not all ours to start: Qt, libcurl, D-Bus and
// libstdc++'s std::thread start theirs. The kernel gives a new thread no
// alternate stack, and nothing in the C library runs code of ours on a thread
// before its start routine, so the one place every start passes through is
// pthread_create itself. This library defines it: a program linked with it
// holds the first definition in the dynamic linker's lookup order, ahead of
// every shared library's, so the calls of all of them (and of libraries
// loaded later) come here. It wraps the start routine in one that installs
// the stack and hands the creation on to the next definition (a sanitizer's
// runtime, or the C library's). Threads the C library starts for itself
// (SIGEV_THREAD timers, asynchronous I/O) are the ones it does not see; the
// program starts none of those.

#include <cstddef>

namespace dispatch {

inline constexpr size_t kThreadSignalStackSize = 64 * 1024;

// Installs the calling thread's stack; every thread the program starts does
// this before its start routine, and a call on a thread that has one does
// nothing. For the main thread, and for a thread started before the program
// was linked with this library's pthread_create (none is).
void installThreadSignalStack();

}  // namespace dispatch
