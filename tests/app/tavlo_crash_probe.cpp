// Preloaded into the program by its crash tests (LD_PRELOAD): once the event
// loop runs, a line on standard input names a way to crash, and the main
// thread crashes that way from the event loop, under functions of this
// library. Each is never inlined and makes no call as the last thing it does,
// so an optimised build keeps every one of them as a frame of its own.
//   segv-null   a write through a null pointer
//   bad-alloc   std::bad_alloc thrown and never caught
//   overflow    recursion past the end of the main thread's stack
//   thread-overflow
//               the same on a plain std::thread the probe starts
//   watcher-overflow
//               the same on the front-application watcher's thread, the
//               program's own: a signal whose handler recurses on that
//               thread's stack
//   hold        prints "waiting" and waits for a signal another process sends
// With TAVLO_CRASH_PROBE_SLOW_SIGACTION set to a number of milliseconds, each
// sigaction of the program for a signal the crash kit handles takes that
// long: the kit's set-up blocks then overlap as on a loaded host.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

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

// The thread waiting in poll() as the front-application watcher waits: on
// its X connection's socket and its wake-up eventfd, with no time-out.
std::atomic<pid_t> gWatcherThread{0};

// The signal that sends the watcher's thread into the recursion: its handler
// runs on the thread's own stack.
int watcherSignal() { return SIGRTMIN + 8; }

PROGRAM_CRASH void TavloProbeWatcherSignal(int) { TavloProbeRecurse(); }

__attribute__((noinline)) void TavloProbeOverflowThread() {
    std::thread(TavloProbeRecurse).join();
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void TavloProbeOverflowWatcher() {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         gWatcherThread.load() == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    struct sigaction action {};
    action.sa_handler = TavloProbeWatcherSignal;
    sigemptyset(&action.sa_mask);
    sigaction(watcherSignal(), &action, nullptr);
    if (gWatcherThread.load() == 0 || syscall(SYS_tgkill, getpid(), gWatcherThread.load(), watcherSignal()) != 0) {
        std::fprintf(stderr, "tavlo_crash_probe: no front-application watcher to signal\n");
        return;
    }
    for (;;) pause();
}

// The kind of file a descriptor is, as /proc names it ("socket", "anon_inode:[eventfd]").
bool descriptorIs(int fd, const char* kind) {
    char path[64];
    char target[64] = {};
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(path, target, sizeof target - 1);
    return length > 0 && std::strncmp(target, kind, std::strlen(kind)) == 0;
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
    else if (way == "thread-overflow") TavloProbeOverflowThread();
    else if (way == "watcher-overflow") TavloProbeOverflowWatcher();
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

extern "C" {

// The C library's: notes the thread that waits as the watcher does while it
// waits.
int poll(struct pollfd* fds, nfds_t count, int timeout) {
    using Poll = int (*)(struct pollfd*, nfds_t, int);
    static const auto next = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
    bool watcher = count == 2 && timeout < 0 && descriptorIs(fds[0].fd, "socket:") &&
                   descriptorIs(fds[1].fd, "anon_inode:[eventfd]");
    if (!watcher) return next(fds, count, timeout);
    auto self = static_cast<pid_t>(syscall(SYS_gettid));
    gWatcherThread.store(self);
    int ready = next(fds, count, timeout);
    pid_t expected = self;
    gWatcherThread.compare_exchange_strong(expected, 0);
    return ready;
}

int sigaction(int signal, const struct sigaction* action, struct sigaction* previous) noexcept {
    using Action = int (*)(int, const struct sigaction*, struct sigaction*);
    static const auto next = reinterpret_cast<Action>(dlsym(RTLD_NEXT, "sigaction"));
    static const int slowMs = [] {
        const char* value = std::getenv("TAVLO_CRASH_PROBE_SLOW_SIGACTION");
        return value ? std::atoi(value) : 0;
    }();
    bool kits = signal == SIGABRT || signal == SIGBUS || signal == SIGFPE || signal == SIGILL || signal == SIGSEGV ||
                signal == SIGSYS || signal == SIGTRAP;
    if (slowMs > 0 && kits && action) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
    return next(signal, action, previous);
}

}  // extern "C"
