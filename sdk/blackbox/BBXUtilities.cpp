/*
 * Low-level helpers for the capture core: memory reads that may hit unmapped pages, a string copy
 * into the capture context's allocator, file removal, UUID text, symbol lookup through dladdr,
 * delayed dispatch, and timing by machine absolute time. The functions share no state.
 * BBXAddOperationAfterDelay builds on BBXDispatchAfterSeconds, and BBXProfilingLogBlock times its
 * block with a mark from BBXProfilingMarkNow, read back by BBXProfilingElapsedMilliseconds.
 */
#include "sdk/blackbox/BBXUtilities.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/crash/MachineTime.h"
#include "platform/crash/MemoryReader.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UUID.h"
#include "sdk/beacon/BCNUUID.h"
#include "sdk/blackbox/BBXContext.h"

bool BBXReadMemory(const void* source, void* destination, size_t length) {
    // Any address in the first 4096 bytes is refused before a read is tried, so null and small
    // offsets from null fail at once.
    if (reinterpret_cast<uintptr_t>(source) < 4096) return false;
    return crash::readMemory(source, destination, length);
}

bool BBXIsReadableString(const char* address, const char** start, size_t maximumLength) {
    if (maximumLength == 0) return true;
    for (size_t i = 0; i < maximumLength; ++i) {
        char byte = 0;
        // Each byte is read on its own, so a string that runs into an unreadable page fails at
        // that byte; reaching maximumLength with no NUL still counts as readable.
        if (reinterpret_cast<uintptr_t>(address + i) < 4096 || !BBXReadMemory(address + i, &byte, 1)) return false;
        if (byte == '\0') break;
    }
    if (start) *start = address;
    return true;
}

const char* BBXCopyString(const char* cString) {
    if (!cString) return nullptr;
    // The length counts the terminating NUL, so "abc" takes 4 bytes.
    size_t length = std::strlen(cString) + 1;
    auto* copy = static_cast<char*>(BBXAllocatorSafeAllocate(BBXContextGetAllocator(), length, BBXAllocationReadOnly));
    // If the allocator gives nothing back, the result is null with nothing copied.
    if (copy) std::memcpy(copy, cString, length);
    return copy;
}

bool BBXUnlinkIfExists(const char* path) {
    if (!path) return false;
    // Thanks to the short-circuit, errno is looked at only when unlink fails; a missing file then
    // counts as success.
    return ::unlink(path) == 0 || errno == ENOENT;
}

std::string BBXLowercaseUUIDString() { return BCNUUIDHexStringFromBytes(foundation::UUID::random().bytes().data()); }

void BBXLookupSymbol(const void* address, const std::function<void(const char*, const char*)>& block) {
    if (!block) return;
    Dl_info info{};
    // dladdr returns 0 when the address lies in no loaded image.
    if (dladdr(address, &info) == 0) {
        block(nullptr, nullptr);
        return;
    }
    block(info.dli_sname ? info.dli_sname : "unknown", info.dli_fname ? info.dli_fname : "unknown");
}

void BBXDispatchAfterSeconds(const std::shared_ptr<dispatch::Queue>& queue, double seconds,
                             std::function<void()> block) {
    // Whole nanoseconds from a single-precision product, as the delay always was.
    auto nanoseconds = static_cast<int64_t>(static_cast<float>(seconds) * 1e9f);
    // Worked case: 2.0 seconds gives 2000000000 nanoseconds, which is handed to dispatch::after as
    // 2.0 seconds.
    dispatch::after(static_cast<double>(nanoseconds) / 1e9, queue, std::move(block));
}

void BBXAddOperationAfterDelay(const std::shared_ptr<dispatch::OperationQueue>& operationQueue,
                               std::function<void()> block, double seconds) {
    if (!operationQueue || !block) return;
    // After the delay, the global queue only enqueues the block; the operation queue decides when
    // it actually runs.
    BBXDispatchAfterSeconds(dispatch::Queue::global(), seconds,
                            [operationQueue, block = std::move(block)] { operationQueue->addOperation(block); });
}

uint64_t BBXProfilingMarkNow() { return crash::machineAbsoluteTime(); }

double BBXProfilingElapsedMilliseconds(uint64_t mark) {
    crash::Timebase timebase = crash::machineTimebase();
    // A zero denominator yields 0 rather than a division by zero.
    if (timebase.denom == 0) return 0;
    uint64_t elapsed = crash::machineAbsoluteTime() - mark;
    // Ticks times numer over denom gives nanoseconds, and dividing by 1e6 gives milliseconds; with
    // numer = denom = 1, 2500000 ticks gives 2.5 ms.
    return static_cast<double>(timebase.numer * elapsed / timebase.denom) / 1e6;
}

void BBXProfilingLogBlock(const char* label, const std::function<void()>& block) {
    uint64_t mark = BBXProfilingMarkNow();
    if (block) block();
    std::fprintf(stderr, "[Profile] %s: %f ms\n", label ? label : "", BBXProfilingElapsedMilliseconds(mark));
}
