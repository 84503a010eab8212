/*
 * Handles the listed fault and abort signals at crash time, and removes or restores handlers
 * around it. The handler logs, resets every handled signal to its default action, unblocks all
 * signals, drops pointers below 4096, claims the crash once through the context, writes a "signal"
 * section and the handler's thread record to the signal store's file, settles the record writes,
 * reinstalls the actions saved at set-up and resends the signal when it would not recur by itself.
 * The BBXSignalStore is shared with the set-up code: previous actions indexed like
 * kBBXHandledSignals, and the previous alternate stack with its thread. Errno texts come from a
 * fixed table rather than strerror.
 */
#include "sdk/blackbox/BBXSignal.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/crash/ExceptionPorts.h"
#include "platform/crash/Threads.h"
#include "sdk/blackbox/BBXFile.h"
#include "sdk/blackbox/BBXHandler.h"
#include "sdk/blackbox/BBXProcess.h"
#include "sdk/blackbox/BBXSDKLog.h"

// The order fixes the index into BBXSignalStore::previous and the index BBXSignalEnumerate passes
// on.
const int kBBXHandledSignals[kBBXHandledSignalCount] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

namespace {

const char* errorText(int error) {
    // strerror may format into a shared buffer; the few the calls here give.
    switch (error) {
    case EINVAL: return "Invalid argument";
    case EPERM: return "Operation not permitted";
    case ENOMEM: return "Cannot allocate memory";
    case EFAULT: return "Bad address";
    default: return "Unknown error";
    }
}

// Default action, no flags, empty mask: the action each handled signal is reset to.
struct sigaction defaultAction() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    return action;
}

// A sent signal (kill, tgkill, sigqueue), a breakpoint or a refused system
// call does not come back by itself once its handler returns.
bool comesBack(int signal, const siginfo_t* information) {
    // An si_code of zero or below marks a signal sent by a process; with no siginfo at all the
    // signal is also treated as one that must be resent.
    if (!information || information->si_code <= 0) return false;
    return signal != SIGTRAP && signal != SIGSYS;
}

void writeSignalSection(BBXFile* file, int signal, const siginfo_t* information, int savedErrno) {
    BBXFileOpenSection(file, "signal");
    BBXFileBeginObject(file);
    if (information) {
        const char* name = nullptr;
        const char* codeName = nullptr;
        BBXSignalNames(signal, &name, &codeName);
        // The code goes through uint32_t so a negative code is written as its 32-bit pattern, e.g.
        // -6 becomes 4294967290.
        BBXFileWriteUnsignedEntry(file, "number", static_cast<uint64_t>(information->si_signo));
        BBXFileWriteUnsignedEntry(file, "code", static_cast<uint64_t>(static_cast<uint32_t>(information->si_code)));
        BBXFileWriteUnsignedEntry(file, "address", reinterpret_cast<uintptr_t>(information->si_addr));
        BBXFileWriteStringEntry(file, "name", name);
        BBXFileWriteStringEntry(file, "code_name", codeName);
    }
    // Written even without siginfo; it is errno as found on entry to the handler.
    BBXFileWriteSignedEntry(file, "errno", savedErrno);
    BBXHandlerWriteTimeEntry(file);
    BBXFileEndObject(file);
    BBXFileCloseSection(file);
}

}  // namespace

void BBXSignalEnumerate(void (*block)(int index, int signal, void* data), void* data) {
    for (int i = 0; i < kBBXHandledSignalCount; ++i) block(i, kBBXHandledSignals[i], data);
}

void BBXSignalNames(int signal, const char** name, const char** codeName) {
    const char* text = "UNKNOWN";
    switch (signal) {
    case SIGILL: text = "SIGILL"; break;
    case SIGTRAP: text = "SIGTRAP"; break;
    case SIGABRT: text = "SIGABRT"; break;
    case SIGFPE: text = "SIGFPE"; break;
    case SIGBUS: text = "SIGBUS"; break;
    case SIGSEGV: text = "SIGSEGV"; break;
    case SIGSYS: text = "SIGSYS"; break;
    default: break;
    }
    if (name) *name = text;
    // Only SIGABRT gets a code name; for the rest codeName is null.
    if (codeName) *codeName = signal == SIGABRT ? "ABORT" : nullptr;
}

void BBXSignalHandler(int signal, siginfo_t* information, void* machineContext) {
    static const char* const kFunction = "BBXSignalHandler";
    // Errno is saved for the report and for restoring at the end, and cleared so the handler's own
    // calls start clean.
    int savedErrno = errno;
    errno = 0;
    BBXSDKLog("%s: Signal: %d\n", kFunction, signal);
    // SIGABRT included: with default actions in place, a fault inside the handler ends the process
    // instead of entering the handler again.
    BBXSignalSafeRemoveHandlers(true);
    sigset_t all;
    sigfillset(&all);
    // The signal being handled is blocked during its handler; unblocking lets a second fault reach
    // the default action now installed.
    if (pthread_sigmask(SIG_UNBLOCK, &all, nullptr) != 0)
        BBXSDKLog("%s: Unable to unmask signals - we risk infinite recursion here\n", kFunction);

    // A pointer into the first page is treated as no siginfo; the machine context gets the same
    // test below.
    if (reinterpret_cast<uintptr_t>(information) < 4096) information = nullptr;
    const BBXReadOnlyContext* readOnly = BBXContextGetReadOnly();
    if (BBXContextIsInitialized()) {
        // True means a crash was already recorded, so this one leaves with status 1 and writes
        // nothing.
        if (BBXContextMarkCrashRecorded()) {
            BBXSDKLog("%s: Error: aborting signal handler because crash has already occurred\n", kFunction);
            _exit(1);
        }
        BBXFile file;
        if (BBXFileInitWithPathMode(&file, readOnly->signalStore.path, true, false)) {
            writeSignalSection(&file, signal, information, savedErrno);
            auto* context = reinterpret_cast<uintptr_t>(machineContext) < 4096
                                ? nullptr
                                : static_cast<const ucontext_t*>(machineContext);
            BBXHandler(&file, BBXThreadSelf(), context);
            BBXFileClose(&file);
        } else {
            BBXSDKLog("%s: Unable to open signal file\n", kFunction);
        }
        // Runs whether or not the signal file could be opened.
        BBXHandlerSettleRecordWrites(BBXThreadSelf());
    }
    // Needs only the read-only context, so saved actions come back even when the context is not
    // initialised.
    if (readOnly) BBXSignalSafeInstallPreexistingHandlers(&readOnly->signalStore);
    // Faults come back under the restored actions; the rest must be sent
    // again, or the process would run on with no handlers at all.
    if (!comesBack(signal, information)) syscall(SYS_tgkill, getpid(), crash::currentThreadID(), signal);
    errno = savedErrno;
}

// Carries on past a failure so every signal is tried; the result is false if any one failed.
// Without includingAbort, SIGABRT keeps its action.
bool BBXSignalSafeRemoveHandlers(bool includingAbort) {
    bool removed = true;
    struct sigaction standard = defaultAction();
    for (int signal : kBBXHandledSignals) {
        if (signal == SIGABRT && !includingAbort) continue;
        if (crash::signalAction(signal, &standard, nullptr) != 0) {
            BBXSDKLog("%s: Unable to set default handler for %d (%s)\n", __func__, signal, errorText(errno));
            removed = false;
        }
    }
    return removed;
}

bool BBXSignalSafeInstallPreexistingHandlers(const BBXSignalStore* store) {
    // Resetting first leaves every signal with no saved action at its default.
    if (!BBXSignalSafeRemoveHandlers(true)) return false;
    bool restored = true;
    // A thread cannot change its alternate stack while it runs on it, and
    // only the thread it was installed on had the previous one.
    stack_t current{};
    // The saved stack comes back only on the thread that saved it and only when this thread is not
    // running on its alternate stack; otherwise the step is skipped and the actions are still
    // restored.
    if (store->previousStack.ss_sp && store->stackThread == crash::currentThreadID() &&
        sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_ONSTACK)) {
        if (sigaltstack(&store->previousStack, nullptr) != 0) {
            BBXSDKLog("%s: Unable to setup stack %s\n", __func__, errorText(errno));
            return false;
        }
    }
    for (int i = 0; i < kBBXHandledSignalCount; ++i) {
        const struct sigaction& previous = store->previous[i];
        // Entries that held the default action are skipped; the reset above already put it in
        // place.
        if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_DFL) continue;
        if (crash::signalAction(kBBXHandledSignals[i], &previous, nullptr) != 0) {
            BBXSDKLog("%s: Unable to install handler for %d (%s)\n", __func__, kBBXHandledSignals[i], errorText(errno));
            restored = false;
        }
    }
    return restored;
}
