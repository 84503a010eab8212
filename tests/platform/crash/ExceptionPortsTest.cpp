/*
 * Checks the crash layer's mapping of fault signals to exception types and codes, its ports and
 * message passing, the setting and swapping of exception ports, and that installing the fault
 * entry from two threads at once keeps the handlers set through signalAction. A sigaction defined
 * here sits in front of the C library's and, while gSlowSigaction is set, delays each call by 30
 * ms and counts it in gSlowedCalls. The race helper uses that count to start its second set-up
 * only once the first is inside a slowed call. The race test runs in a child process because the
 * fault entry stays installed for the process's life.
 */
#include "platform/crash/ExceptionPorts.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Each sigaction of this program takes 30 ms while set: the set-up blocks
// of the kit race through installFaultEntry() as they do on a loaded host.
std::atomic<bool> gSlowSigaction{false};
// Number of calls delayed so far; the race helper spins until it is nonzero, so the second set-up
// starts while the first is inside sigaction.
std::atomic<int> gSlowedCalls{0};

}  // namespace

// With C linkage and this exact signature, calls that bind to sigaction land here first; each is
// passed on unchanged to the next definition, after the 30 ms sleep while slowing is switched on.
extern "C" int sigaction(int signal, const struct sigaction* action, struct sigaction* previous) noexcept {
    using Function = int (*)(int, const struct sigaction*, struct sigaction*);
    // Looked up once, on the first call; C++ makes this static initialisation thread-safe, so
    // racing first callers share one lookup.
    static auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "sigaction"));
    if (gSlowSigaction.load()) {
        gSlowedCalls.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return next(signal, action, previous);
}

namespace {

using namespace crash;

// Each row builds a siginfo and a ucontext whose REG_TRAPNO slot holds the trap number, then
// checks the type, a code count of 2 and the first code. The two SIGFPE FPE_FLTDIV rows differ
// only in trap number (19 gives 8, 16 gives 5), so the trap number and not only si_code picks the
// code. For bad access the second code is the fault address, 0x10 here. A type of 0, as for
// SIGABRT, ends the row after the type check.
TEST(ExceptionPortsTest, FaultsMapToExceptionsAndCodes) {
    struct Row {
        int signal;
        int code;
        long trap;
        int type;
        int64_t firstCode;
    };
    const Row rows[] = {
        {SIGSEGV, SEGV_MAPERR, 14, kExceptionBadAccess, 1},
        {SIGSEGV, SEGV_ACCERR, 14, kExceptionBadAccess, 2},
        {SIGBUS, BUS_ADRERR, 14, kExceptionBadAccess, 10},
        {SIGILL, ILL_ILLOPN, 6, kExceptionBadInstruction, 1},
        {SIGFPE, FPE_INTDIV, 0, kExceptionArithmetic, 1},
        {SIGFPE, FPE_INTOVF, 4, kExceptionArithmetic, 2},
        {SIGFPE, FPE_FLTDIV, 19, kExceptionArithmetic, 8},
        {SIGFPE, FPE_FLTDIV, 16, kExceptionArithmetic, 5},
        {SIGTRAP, TRAP_BRKPT, 3, kExceptionBreakpoint, 3},
        {SIGTRAP, TRAP_TRACE, 1, kExceptionBreakpoint, 1},
        {SIGABRT, SI_TKILL, 0, 0, 0},
    };
    for (const Row& row : rows) {
        siginfo_t info;
        // Zeroed so that every field the row does not set reads as 0.
        std::memset(&info, 0, sizeof info);
        info.si_signo = row.signal;
        info.si_code = row.code;
        info.si_addr = reinterpret_cast<void*>(0x10);
        ucontext_t context;
        std::memset(&context, 0, sizeof context);
        context.uc_mcontext.gregs[REG_TRAPNO] = row.trap;
        FaultException exception = exceptionForFault(row.signal, &info, &context);
        EXPECT_EQ(exception.type, row.type) << row.signal << " " << row.code;
        if (row.type == 0) continue;
        EXPECT_EQ(exception.codeCount, 2u);
        EXPECT_EQ(exception.codes[0], row.firstCode) << row.signal << " " << row.code;
        if (row.type == kExceptionBadAccess) {
            EXPECT_EQ(exception.codes[1], 0x10);
        }
    }
}

// A receive into a buffer the size of an ExceptionReply returns -2, and the next receive with the
// full size still gets the message, so a refused receive leaves it queued. Once deallocated, the
// port is invalid and sends to it fail.
TEST(ExceptionPortsTest, PortsCarryWholeMessagesAndRefuseLargeOnesWithoutLosingThem) {
    PortName port = allocatePort();
    ASSERT_NE(port, kPortNull);
    ExceptionRequest request{};
    request.exception = kExceptionBadAccess;
    request.codeCount = 2;
    request.codes[1] = 42;
    ASSERT_TRUE(sendMessage(port, &request, sizeof request));
    ExceptionReply small{};
    EXPECT_EQ(receiveMessage(port, &small, sizeof small), -2);
    ExceptionRequest received{};
    ASSERT_EQ(receiveMessage(port, &received, sizeof received), static_cast<long>(sizeof received));
    // Read out first: the packed message holds it unaligned, where no reference may bind.
    const int64_t code = received.codes[1];
    EXPECT_EQ(code, 42);
    deallocatePort(port);
    EXPECT_FALSE(portIsValid(port));
    EXPECT_FALSE(sendMessage(port, &request, sizeof request));
}

// First is set for exceptions 1 and 3, second for 6 with flavor 7. Swapping the set {1,2,3,6} to
// second hands back two entries: masks 1|3 with first, and mask 6 with flavor 7. Exception 2 had
// no port and adds no entry.
TEST(ExceptionPortsTest, SwappingPortsHandsBackThePreviousOnesGrouped) {
    PortName first = allocatePort();
    PortName second = allocatePort();
    ASSERT_TRUE(setExceptionPorts(exceptionMask(1) | exceptionMask(3), first, kBehaviorDefault, kThreadStateNone));
    ASSERT_TRUE(setExceptionPorts(exceptionMask(6), second, kBehaviorDefault, 7));
    ExceptionPortEntry previous[14];
    uint32_t count = 0;
    uint32_t mask = exceptionMask(1) | exceptionMask(2) | exceptionMask(3) | exceptionMask(6);
    ASSERT_TRUE(
        swapExceptionPorts(mask, second, kBehaviorDefault | kBehaviorCodes64, kThreadStateNone, previous, 14, &count));
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(previous[0].mask, exceptionMask(1) | exceptionMask(3));
    EXPECT_EQ(previous[0].port, first);
    EXPECT_EQ(previous[1].mask, exceptionMask(6));
    EXPECT_EQ(previous[1].flavor, 7);
    EXPECT_EQ(exceptionPortFor(2), second);
    // Clearing with kPortNull succeeds, but a port number that was never allocated (999) is
    // refused.
    ASSERT_TRUE(setExceptionPorts(mask, kPortNull, 0, 0));
    EXPECT_EQ(exceptionPortFor(1), kPortNull);
    EXPECT_FALSE(setExceptionPorts(mask, 999, 0, 0));
    deallocatePort(first);
    deallocatePort(second);
}

// Does nothing; its address serves as the marker the race check looks for.
void markerHandler(int, siginfo_t*, void*) {}

// Two set-up blocks at once, as the kit's exception-port and signal set-ups
// run: the first is still installing the fault entry when the second calls
// it and then sets its handler for every fault signal through the layer.
// The fault signals that end without that handler, or without the entry as
// the kernel's action.
int handlersLostToRacingSetUps() {
    // Only synchronous fault signals; SIGABRT is left out here.
    const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
    auto setUp = [&](bool setsHandlers) {
        installFaultEntry();
        if (!setsHandlers) return;
        for (int signal : signals) {
            struct sigaction action {};
            action.sa_sigaction = markerHandler;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            signalAction(signal, &action, nullptr);
        }
    };
    // Slowing is switched on before either thread starts, so the ports thread's first sigaction
    // inside installFaultEntry() takes 30 ms.
    gSlowSigaction.store(true);
    std::thread ports(setUp, false);
    while (gSlowedCalls.load() == 0) std::this_thread::yield();
    // Started only after the ports thread has entered a slowed sigaction, so both
    // installFaultEntry() calls overlap.
    std::thread handlers(setUp, true);
    handlers.join();
    ports.join();
    // Switched off after both joins, so the checks below run at normal speed.
    gSlowSigaction.store(false);
    int lost = 0;
    for (int signal : signals) {
        struct sigaction current {};
        signalAction(signal, nullptr, &current);
        // A signal counts as lost if its handler is not the marker, or if the fault entry is not
        // what the kernel would run for it.
        if (current.sa_sigaction != markerHandler || !faultEntryIsKernelAction(signal)) ++lost;
    }
    return lost;
}

// In a child process: the fault entry stays for the process's life.
TEST(ExceptionPortsTest, AFaultEntryInstalledFromTwoThreadsAtOnceKeepsTheHandlersSetAfterIt) {
    // EXPECT_EXIT forks, so the installed entry dies with the child; the exit code is the number
    // of lost signals and must be 0.
    EXPECT_EXIT(_exit(handlersLostToRacingSetUps()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
