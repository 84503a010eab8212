/*
 * Emulates exception ports on Linux: a port is a slot in a fixed table backed by a seqpacket
 * socket pair, named by its index plus one, and a message sent on its send end is read from its
 * receive end. A second table maps each exception type to a packed port, behaviour and flavour
 * word. installFaultEntry makes faultEntry the kernel handler for the five fault signals and moves
 * their earlier actions into a double-buffered table, which signalAction then reads and writes in
 * place of the kernel. On a fault, faultEntry makes other faulting threads wait, turns the signal
 * into an exception, sends it to the registered port and waits for the reply. If no success reply
 * comes, it runs the stored action; a thread that has set a recovery point jumps back to it
 * instead.
 */
#include "platform/crash/ExceptionPorts.h"

#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/crash/Threads.h"

namespace crash {

namespace {

// Allocation and release both pass through PortClaimed while the descriptors are set or closed;
// portFor only finds PortInUse ports, so a half-built or half-closed port is never used.
enum PortState : uint32_t { PortFree, PortClaimed, PortInUse };

struct Port {
    std::atomic<uint32_t> state{PortFree};
    std::atomic<int> receiveFD{-1};
    std::atomic<int> sendFD{-1};
    // First thread to receive on the port, 0 until then; faultEntry reads it so a port's own
    // server never sends its fault to itself.
    std::atomic<pid_t> owner{0};
};

// Port name n lives at gPorts[n - 1].
Port gPorts[kMaxPorts];

// One slot per exception type: port (16 bits), flavour (16 bits), behaviour (32 bits).
std::atomic<uint64_t> gExceptionPorts[kExceptionTypeCount];

// Port and flavour are cut to 16 bits. Example: port 3, behaviour 1, flavour -1 packs to
// 0x0003FFFF00000001.
uint64_t packSlot(PortName port, int32_t behavior, int32_t flavor) {
    return (static_cast<uint64_t>(port & 0xffff) << 48) | (static_cast<uint64_t>(static_cast<uint16_t>(flavor)) << 32) |
           static_cast<uint32_t>(behavior);
}
// Flavour is sign-extended from 16 bits, so -1 comes back as -1; the word holds no mask, so the
// caller supplies it.
ExceptionPortEntry unpackSlot(uint64_t slot, uint32_t mask) {
    return ExceptionPortEntry{mask, static_cast<PortName>(slot >> 48), static_cast<int32_t>(slot & 0xffffffffu),
                              static_cast<int32_t>(static_cast<int16_t>((slot >> 32) & 0xffff))};
}

Port* portFor(PortName name) {
    if (name == kPortNull || name > static_cast<PortName>(kMaxPorts)) return nullptr;
    Port* port = &gPorts[name - 1];
    return port->state.load() == PortInUse ? port : nullptr;
}

// The actions the fault entry delivers to, two copies per signal: a writer
// fills the one not in use and then flips the index.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
// Must match the length of kFaultSignals; gActions and faultIndex depend on it.
constexpr int kFaultSignalCount = 5;

// Readers copy copies[current] whole; signalAction writes the other copy and only then flips
// current.
struct VirtualAction {
    struct sigaction copies[2];
    std::atomic<int> current{0};
};
VirtualAction gActions[kFaultSignalCount];
std::atomic<bool> gFaultEntryInstalled{false};

// Returns -1 for any signal outside kFaultSignals; deliver indexes with the result unchecked, so
// it may only be given a fault signal.
int faultIndex(int signal) {
    for (int i = 0; i < kFaultSignalCount; ++i)
        if (kFaultSignals[i] == signal) return i;
    return -1;
}

// The kernel's own action record, reached past any library's sigaction.
struct KernelAction {
    void* handler;
    unsigned long flags;
    void* restorer;
    // The size of this field, 8 bytes, is what rt_sigaction receives as the signal set size.
    uint64_t mask;
};

// Writes SIG_DFL straight into the kernel, which also takes faultEntry off this signal.
void setKernelDefault(int signal) {
    KernelAction action{reinterpret_cast<void*>(SIG_DFL), 0, nullptr, 0};
    syscall(SYS_rt_sigaction, signal, &action, nullptr, sizeof action.mask);
}

// Threads waiting in the fault entry for an answer, with their registers.
constexpr int kWaitingSlots = 64;
// A tid of 0 marks the slot free.
struct Waiting {
    std::atomic<pid_t> tid{0};
    std::atomic<const ucontext_t*> context{nullptr};
};
Waiting gWaiting[kWaitingSlots];

// Claims the first free slot with a compare-exchange on tid; when all 64 are taken it returns null
// and the fault goes on unpublished.
Waiting* publishWaiting(pid_t tid, const ucontext_t* context) {
    for (Waiting& slot : gWaiting) {
        pid_t expected = 0;
        if (slot.tid.compare_exchange_strong(expected, tid)) {
            slot.context.store(context);
            return &slot;
        }
    }
    return nullptr;
}

// The thread whose fault is being handled; a fault of another thread waits
// until that one is through, so it cannot end the process in the middle of a
// recording.
std::atomic<int32_t> gHandlingThread{0};
constexpr int kHandlingWaitSeconds = 20;

// False when another thread held on past the wait.
bool takeHandling(pid_t self) {
    // 200 rounds of at most a tenth of a second, about 20 seconds. holder == self lets a nested
    // fault of the holding thread through. The futex sleeps only while the value still equals
    // holder, so a release wakes it early.
    for (int waited = 0; waited < kHandlingWaitSeconds * 10; ++waited) {
        int32_t holder = 0;
        if (gHandlingThread.compare_exchange_strong(holder, self) || holder == self) return true;
        timespec tenth{0, 100 * 1000 * 1000};
        syscall(SYS_futex, reinterpret_cast<int32_t*>(&gHandlingThread), FUTEX_WAIT_PRIVATE, holder, &tenth, nullptr,
                0);
    }
    return false;
}

// Only the holder can clear the value; every waiter is woken to race for it again.
void releaseHandling(pid_t self) {
    int32_t holder = self;
    if (gHandlingThread.compare_exchange_strong(holder, 0))
        syscall(SYS_futex, reinterpret_cast<int32_t*>(&gHandlingThread), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
                nullptr, 0);
}

std::atomic<pid_t> gRecoveryThread{0};
std::atomic<sigjmp_buf*> gRecoveryPoint{nullptr};

constexpr int kReplyWaitSeconds = 10;

// Sends the exception to port and waits for the answer; kReturnFailure when
// no answer comes.
int32_t raiseException(PortName port, const FaultException& exception, pid_t self, const ucontext_t* context) {
    // A fresh reply port for each exception, freed before returning.
    PortName replyPort = allocatePort();
    if (replyPort == kPortNull) return kReturnFailure;
    Port* reply = portFor(replyPort);
    // A server that stopped answering must not hold the thread for ever.
    timeval timeout{kReplyWaitSeconds, 0};
    // With SO_RCVTIMEO, recv fails after 10 seconds and code stays kReturnFailure.
    setsockopt(reply->receiveFD.load(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    ExceptionRequest request;
    std::memset(&request, 0, sizeof request);
    request.header.bits = 0x80001513;  // complex; make-send-once reply, copy-send remote
    request.header.size = sizeof request - 8;
    request.header.remotePort = port;
    request.header.localPort = replyPort;
    request.header.id = kExceptionRaiseID;
    request.descriptorCount = 2;
    // Thread and task names both shift an id left by 8; tid 1234 gives 315904.
    request.thread.name = static_cast<PortName>(self) << 8;
    request.thread.disposition = 17;
    request.task.name = taskSelf();
    request.task.disposition = 17;
    request.ndr = kStandardNDR;
    request.exception = exception.type;
    request.codeCount = exception.codeCount;
    request.codes[0] = exception.codes[0];
    request.codes[1] = exception.codes[1];
    request.trailerSize = 8;

    // Lets other threads, such as the server, read this thread's registers through
    // waitingFaultContext while it waits.
    Waiting* waiting = publishWaiting(self, context);
    int32_t code = kReturnFailure;
    if (sendMessage(port, &request, sizeof request)) {
        ExceptionReply answer;
        for (;;) {
            long got = receiveMessage(replyPort, &answer, sizeof answer);
            if (got < 0 && errno == EINTR) continue;  // suspended and resumed while waiting
            // Short, oversized (-2), timed-out or mismatched replies all leave kReturnFailure.
            if (got == static_cast<long>(sizeof answer) && answer.header.id == kExceptionRaiseID + kReplyIDOffset)
                code = answer.returnCode;
            break;
        }
    }
    if (waiting) {
        // The context is cleared before the tid frees the slot; in the other order a new
        // claimant's context could be wiped.
        waiting->context.store(nullptr);
        waiting->tid.store(0);
    }
    deallocatePort(replyPort);
    return code;
}

// Hands the signal to the action the layer keeps for it.
void deliver(int signal, siginfo_t* info, ucontext_t* context, bool repeats) {
    int index = faultIndex(signal);
    VirtualAction& slot = gActions[index];
    struct sigaction action = slot.copies[slot.current.load()];
    bool ignored = !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
    // An ignored sent signal is dropped. An ignored fault would come straight back, so it falls
    // through to the default.
    if (ignored && !repeats) return;
    if ((!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL) || ignored) {
        // The kernel's default ends the process: at once when the fault comes
        // back, else through the same signal sent again.
        setKernelDefault(signal);
        // faultEntry runs with this signal blocked, so the re-sent signal arrives after return and
        // meets the kernel default.
        if (!repeats) syscall(SYS_tgkill, getpid(), currentThreadID(), signal);
        return;
    }
    // SA_RESETHAND is applied to the stored table through signalAction, not in the kernel.
    if (action.sa_flags & SA_RESETHAND) {
        struct sigaction standard;
        std::memset(&standard, 0, sizeof standard);
        standard.sa_handler = SIG_DFL;
        signalAction(signal, &standard, nullptr);
    }
    sigset_t previousMask;
    // Emulates sa_mask around the stored handler, then restores the thread's mask.
    pthread_sigmask(SIG_BLOCK, &action.sa_mask, &previousMask);
    if (action.sa_flags & SA_SIGINFO) action.sa_sigaction(signal, info, context);
    else action.sa_handler(signal);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

void faultEntry(int signal, siginfo_t* info, void* raw) {
    int savedErrno = errno;
    auto* context = static_cast<ucontext_t*>(raw);
    pid_t self = currentThreadID();
    // Checked before takeHandling, so faults in the recovery thread neither wait for nor block
    // other threads.
    if (gRecoveryThread.load() == self) {
        if (sigjmp_buf* point = gRecoveryPoint.load()) siglongjmp(*point, 1);
    }
    // A fault raised while this thread already handles one must not release the outer hold.
    bool nested = gHandlingThread.load() == self;
    // After the wait runs out the fault is handled anyway, but the hold is not released at the
    // end.
    bool handling = takeHandling(self);
    // kill, tgkill and sigqueue send signals, not faults: nothing repeats them.
    bool sent = info && info->si_code <= 0;
    // A trap does not run again on return, so SIGTRAP counts as not repeating.
    bool repeats = !sent && signal != SIGTRAP;
    bool answered = false;
    if (!sent) {
        FaultException exception = exceptionForFault(signal, info, context);
        PortName port = exceptionPortFor(exception.type);
        Port* target = portFor(port);
        // The port's own server never waits for itself.
        if (target && target->owner.load() != self)
            answered = raiseException(port, exception, self, context) == kReturnSuccess && repeats;
    }
    if (!answered) deliver(signal, info, context, repeats);
    if (handling && !nested) releaseHandling(self);
    // Restores errno so the interrupted code sees it unchanged.
    errno = savedErrno;
}

}  // namespace

// The compare-exchange reserves a slot. A socketpair failure frees it and returns kPortNull
// without trying further slots.
PortName allocatePort() {
    for (int i = 0; i < kMaxPorts; ++i) {
        uint32_t expected = PortFree;
        if (!gPorts[i].state.compare_exchange_strong(expected, PortClaimed)) continue;
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
            gPorts[i].state.store(PortFree);
            return kPortNull;
        }
        gPorts[i].receiveFD.store(fds[0]);
        gPorts[i].sendFD.store(fds[1]);
        gPorts[i].owner.store(0);
        gPorts[i].state.store(PortInUse);
        return static_cast<PortName>(i + 1);
    }
    return kPortNull;
}

// Back to PortClaimed while closing, so no lookup or allocation touches the descriptors until they
// are gone.
void deallocatePort(PortName name) {
    Port* port = portFor(name);
    if (!port) return;
    uint32_t expected = PortInUse;
    if (!port->state.compare_exchange_strong(expected, PortClaimed)) return;
    ::close(port->receiveFD.exchange(-1));
    ::close(port->sendFD.exchange(-1));
    port->owner.store(0);
    port->state.store(PortFree);
}

bool portIsValid(PortName port) { return portFor(port) != nullptr; }

// MSG_NOSIGNAL avoids SIGPIPE when the peer is closed; EINTR is retried, and a short or failed
// send returns false.
bool sendMessage(PortName name, const void* bytes, size_t size) {
    Port* port = portFor(name);
    if (!port) return false;
    for (;;) {
        ssize_t sent = ::send(port->sendFD.load(), bytes, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        return sent == static_cast<ssize_t>(size);
    }
}

long receiveMessage(PortName name, void* buffer, size_t size) {
    Port* port = portFor(name);
    if (!port) {
        errno = EBADF;
        return -1;
    }
    pid_t expected = 0;
    // The first receiver becomes the owner; later receivers leave it as is.
    port->owner.compare_exchange_strong(expected, currentThreadID());
    int fd = port->receiveFD.load();
    // The peek waits like a normal recv and, with MSG_TRUNC, reports the full length without
    // removing it. A 300-byte message with a 200-byte buffer returns -2 and stays queued.
    ssize_t length = ::recv(fd, buffer, size, MSG_PEEK | MSG_TRUNC);
    if (length < 0) return -1;
    if (static_cast<size_t>(length) > size) return -2;
    return ::recv(fd, buffer, size, 0);
}

// Pid 100 gives 25607.
PortName taskSelf() { return (static_cast<PortName>(getpid()) << 8) | 0x7; }

// Fails only for a non-null port that is not in use; a null port writes 0, clearing the slots. Old
// entries sharing port, behaviour and flavour merge by ORing their masks. Entries past capacity
// are dropped, so count never exceeds capacity, while the slots are replaced regardless.
bool swapExceptionPorts(uint32_t mask, PortName port, int32_t behavior, int32_t flavor, ExceptionPortEntry* previous,
                        uint32_t capacity, uint32_t* count) {
    if (port != kPortNull && !portFor(port)) return false;
    uint32_t found = 0;
    uint64_t replacement = port == kPortNull ? 0 : packSlot(port, behavior, flavor);
    // Type 0 is never used.
    for (int type = 1; type < kExceptionTypeCount; ++type) {
        if (!(mask & exceptionMask(type))) continue;
        uint64_t old = gExceptionPorts[type].exchange(replacement);
        if (!previous || old == 0) continue;
        ExceptionPortEntry entry = unpackSlot(old, exceptionMask(type));
        bool merged = false;
        for (uint32_t i = 0; i < found; ++i) {
            if (previous[i].port == entry.port && previous[i].behavior == entry.behavior &&
                previous[i].flavor == entry.flavor) {
                previous[i].mask |= entry.mask;
                merged = true;
                break;
            }
        }
        if (!merged && found < capacity) previous[found++] = entry;
    }
    if (count) *count = found;
    return true;
}

bool setExceptionPorts(uint32_t mask, PortName port, int32_t behavior, int32_t flavor) {
    return swapExceptionPorts(mask, port, behavior, flavor, nullptr, 0, nullptr);
}

PortName exceptionPortFor(int type) {
    if (type <= 0 || type >= kExceptionTypeCount) return kPortNull;
    return static_cast<PortName>(gExceptionPorts[type].load() >> 48);
}

// Unknown signals get codeCount 0. Without a context the trap number is -1.
FaultException exceptionForFault(int signal, const siginfo_t* info, const ucontext_t* context) {
    FaultException exception;
    long trap = context ? static_cast<long>(context->uc_mcontext.gregs[REG_TRAPNO]) : -1;
    int code = info ? info->si_code : 0;
    auto address = info ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(info->si_addr)) : 0;
    exception.codeCount = 2;
    switch (signal) {
    case SIGSEGV:
        exception.type = kExceptionBadAccess;
        exception.codes[0] = code == SEGV_ACCERR ? 2 : 1;  // protection failure : invalid address
        exception.codes[1] = address;
        break;
    case SIGBUS:
        exception.type = kExceptionBadAccess;
        exception.codes[0] = 10;  // memory error: the page has no backing
        exception.codes[1] = address;
        break;
    case SIGILL:
        exception.type = kExceptionBadInstruction;
        exception.codes[0] = 1;  // invalid opcode
        break;
    case SIGFPE:
        exception.type = kExceptionArithmetic;
        if (trap == 19) exception.codes[0] = 8;  // SIMD floating-point
        else if (code == FPE_INTDIV) exception.codes[0] = 1;
        else if (code == FPE_INTOVF) exception.codes[0] = 2;
        else exception.codes[0] = 5;  // x87
        break;
    case SIGTRAP:
        exception.type = kExceptionBreakpoint;
        // Uses the trap number when a context supplies it, else 3.
        exception.codes[0] = trap >= 0 ? trap : 3;  // 1 single step, 3 breakpoint
        break;
    default: exception.codeCount = 0; break;
    }
    return exception;
}

bool isFaultSignal(int signal) { return faultIndex(signal) >= 0; }

// Only the first call installs; later calls return that call's result. A signal whose sigaction
// fails keeps its old handler and has no table entry.
bool installFaultEntry() {
    // Set-up blocks that run at once all wait here until the table holds
    // every signal's previous action: one that went on early would write its
    // handlers into the table and have the installing loop overwrite them.
    static std::mutex installing;
    static bool installedAll = false;
    std::lock_guard<std::mutex> lock(installing);
    if (gFaultEntryInstalled.load()) return installedAll;
    bool installed = true;
    for (int i = 0; i < kFaultSignalCount; ++i) {
        struct sigaction entry;
        std::memset(&entry, 0, sizeof entry);
        entry.sa_sigaction = faultEntry;
        // SA_ONSTACK uses the thread's alternate stack if one is set, so stack overflows can still
        // be handled.
        entry.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&entry.sa_mask);
        struct sigaction current;
        if (::sigaction(kFaultSignals[i], &entry, &current) != 0) {
            installed = false;
            continue;
        }
        // The replaced action becomes the one deliver runs.
        gActions[i].copies[0] = current;
        gActions[i].current.store(0);
    }
    installedAll = installed;
    gFaultEntryInstalled.store(true);
    return installed;
}

// Non-fault signals, and all signals before installation, go to the kernel. Otherwise only the
// table changes, faultEntry stays the kernel handler, and 0 is returned.
int signalAction(int signal, const struct sigaction* action, struct sigaction* previous) {
    int index = faultIndex(signal);
    if (index < 0 || !gFaultEntryInstalled.load()) return ::sigaction(signal, action, previous);
    VirtualAction& slot = gActions[index];
    int current = slot.current.load();
    if (previous) *previous = slot.copies[current];
    if (action) {
        // Writing the spare copy first means a concurrent deliver always reads a complete action.
        slot.copies[1 - current] = *action;
        slot.current.store(1 - current);
    }
    return 0;
}

// Asks the kernel directly, so it shows whether other code has replaced faultEntry.
bool faultEntryIsKernelAction(int signal) {
    KernelAction action{};
    if (syscall(SYS_rt_sigaction, signal, nullptr, &action, sizeof action.mask) != 0) return false;
    return action.handler == faultEntryAddress();
}

void* faultEntryAddress() { return reinterpret_cast<void*>(&faultEntry); }

// Finds a thread only while it waits in raiseException.
const ucontext_t* waitingFaultContext(pid_t tid) {
    for (Waiting& slot : gWaiting)
        if (slot.tid.load() == tid) return slot.context.load();
    return nullptr;
}

// Only the thread that set the point gets it back.
sigjmp_buf* recoveryPoint() { return gRecoveryThread.load() == currentThreadID() ? gRecoveryPoint.load() : nullptr; }

// Setting stores the point before the thread, and clearing clears the thread first, so faultEntry
// never matches this thread without a point.
void setRecoveryPoint(sigjmp_buf* point) {
    if (point) {
        gRecoveryPoint.store(point);
        gRecoveryThread.store(currentThreadID());
    } else {
        gRecoveryThread.store(0);
        gRecoveryPoint.store(nullptr);
    }
}

}  // namespace crash
