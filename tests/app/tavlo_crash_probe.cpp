// Preloaded into the program by its crash tests (LD_PRELOAD): once the event
// loop runs, a line on standard input names a way to crash, and the main
// thread crashes that way from the event loop, under functions of this
// library. Each is never inlined and makes no call as the last thing it does,
// so an optimised build keeps every one of them as a frame of its own.
//   segv-null   a write through a null pointer
//   bad-alloc   std::bad_alloc thrown and never caught
//   overflow    recursion past the end of the main thread's stack
//   hold        prints "waiting" and waits for a signal another process sends
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <cstdio>
#include <new>
#include <string>

namespace {

int* volatile gNull = nullptr;
volatile bool gRecurse = true;

// Sanitizers left out: each crash must reach the kit as the fault it is.
#define PROGRAM_CRASH __attribute__((noinline, no_sanitize("address", "undefined")))

PROGRAM_CRASH void TavloProbeNullWrite() {
    *gNull = 1;
    asm volatile("" ::: "memory");
}

PROGRAM_CRASH void TavloProbeThrowBadAlloc() { throw std::bad_alloc(); }

PROGRAM_CRASH void TavloProbeRecurse() {
    volatile char room[64];
    room[0] = 1;
    if (gRecurse) TavloProbeRecurse();
    room[1] = room[0];
}

__attribute__((noinline)) void TavloProbeHold() {
    std::printf("waiting\n");
    std::fflush(stdout);
    for (;;) pause();
}

__attribute__((noinline)) void TavloProbeCrash(const std::string& way) {
    if (way == "segv-null") TavloProbeNullWrite();
    else if (way == "bad-alloc") TavloProbeThrowBadAlloc();
    else if (way == "overflow") TavloProbeRecurse();
    else if (way == "hold") TavloProbeHold();
    else std::fprintf(stderr, "tavlo_crash_probe: no way to crash called %s\n", way.c_str());
    asm volatile("" ::: "memory");
}

// Reads one line of standard input and crashes the way it names; false at
// its end.
__attribute__((noinline)) bool TavloProbeReadInput() {
    std::string line;
    char c = 0;
    ssize_t got = 0;
    while ((got = read(STDIN_FILENO, &c, 1)) == 1 && c != '\n') line += c;
    if (got != 1) return false;
    TavloProbeCrash(line);
    asm volatile("" ::: "memory");
    return true;
}

void install() {
    // Once the event loop runs: the notifier needs its dispatcher.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, QCoreApplication::instance());
            QObject::connect(input, &QSocketNotifier::activated, input, [input] {
                if (!TavloProbeReadInput()) input->setEnabled(false);
            });
        },
        Qt::QueuedConnection);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(install)
