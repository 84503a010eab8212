/*
 * Builds the capture context once per launch. It copies the caller's settings into a shared
 * InitValues, maps one allocator region, places the read-only and writable records in it, and
 * publishes them through atomic globals. The set-up work for host, user logging, binary images,
 * handlers and metadata then runs as blocks of a dispatch group on the default global queue, and
 * most blocks fill their own part of the read-only record. When the group ends, a once-only finish
 * marks the context initialised and write-protects the allocator, either on the calling thread
 * within the 5 s wait or on a worker through the group's notice. The accessors afterwards only
 * load the globals, and the crash flags live in the writable record so they can still change after
 * protection.
 */
#include "sdk/blackbox/BBXContext.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/SystemLog.h"
#include "sdk/beacon/BCNApplication.h"
#include "sdk/blackbox/BBXApplication.h"
#include "sdk/blackbox/BBXException.h"
#include "sdk/blackbox/BBXHost.h"
#include "sdk/blackbox/BBXMachException.h"
#include "sdk/blackbox/BBXProcess.h"
#include "sdk/blackbox/BBXSDKLog.h"
#include "sdk/blackbox/BBXSignal.h"
#include "sdk/blackbox/BBXUserLogging.h"
#include "sdk/blackbox/BBXUtilities.h"

namespace {

// These stay null until BBXContextInitialize has placed both records, and afterwards the accessors
// and crash handlers read them without a lock.
std::atomic<BBXReadOnlyContext*> gReadOnly{nullptr};
std::atomic<BBXWritableContext*> gWritable{nullptr};
std::atomic<BBXAllocator*> gAllocator{nullptr};
// The set-up blocks run on worker threads, so the hook is stored and loaded atomically.
std::atomic<BBXContextBlockHook> gBlockHook{nullptr};

// Never destroyed: the queues serve until the process has gone.
struct Queues {
    // This guards the three queue pointers, because BBXContextInitialize replaces them while the
    // accessors may copy them from other threads.
    std::mutex mutex;
    std::shared_ptr<dispatch::Queue> logging;
    std::shared_ptr<dispatch::Queue> binaryImages;
    std::shared_ptr<dispatch::Queue> exception;
};
Queues& queues() {
    // This is a function-local static, so its creation is thread-safe under the language's rules;
    // it is allocated with new and never deleted, so no static destructor runs at exit.
    static auto* state = new Queues;
    return *state;
}

// This bounds how long BBXContextInitialize blocks its caller on the set-up group.
constexpr double kInitializationWaitSeconds = 5.0;

// What the set-up blocks need from the caller's record, copied: a block that
// outlives the 5 s wait must not read the caller's memory.
struct InitValues {
    std::optional<std::string> apiKey;
    std::optional<std::string> customBundleID;
    std::string reportPath;
    std::optional<std::string> sessionID;
    std::optional<std::string> installID;
    std::optional<std::string> betaToken;
    uint32_t machExceptionMask = 0;
    bool errorReportingEnabled = false;
    bool customExceptionsEnabled = false;
    uint32_t maxCustomExceptions = 0;
    uint32_t logBufferSize = 0;
    uint32_t maxCustomKeys = 0;
    // This is taken with time() when initialisation starts, not at process start, and is written
    // as started_at in the identity section.
    time_t startedAt = 0;
};

// A null C string becomes nullopt, so "none" stays distinct from an empty string.
std::optional<std::string> text(const char* value) {
    if (!value) return std::nullopt;
    return std::string(value);
}

// A file of the report folder, copied into the read-only region.
const char* reportFile(const InitValues& values, const char* name) {
    // The report folder and the name are joined, so "/r" and "sdk.log" give "/r/sdk.log", while an
    // empty reportPath gives the bare relative name "sdk.log".
    std::string path = (std::filesystem::path(values.reportPath) / name).string();
    return BBXCopyString(path.c_str());
}

void runHook(int block) {
    // The hook is loaded once, so a hook cleared at the same moment is never called through null.
    if (BBXContextBlockHook hook = gBlockHook.load()) hook(block);
}

// This points the key-value files and the three A/B stores at files in the report folder. Each A/B
// store is tied to its state in the writable record, so its active file and count can keep
// changing after the read-only record is protected.
void fillUserLoggingStores(BBXReadOnlyContext* readOnly, BBXWritableContext* writable, const InitValues& values) {
    auto& keyValue = readOnly->keyValueStore;
    keyValue.userIncrementalPath = reportFile(values, "user_incremental_kv.bbxrecord");
    keyValue.userCompactedPath = reportFile(values, "user_compacted_kv.bbxrecord");
    keyValue.maxUserKeys = values.maxCustomKeys;
    keyValue.internalIncrementalPath = reportFile(values, "internal_incremental_kv.bbxrecord");
    keyValue.internalCompactedPath = reportFile(values, "internal_compacted_kv.bbxrecord");
    keyValue.maxInternalKeys = kBBXInternalKeyValueMaxKeys;

    // The log store is size-restricted: maxSize is logBufferSize bytes, maxCount is 0,
    // sizeRestricted is 1 and countRestricted is 0.
    readOnly->logStore = BBXABStore{reportFile(values, "log_a.bbxrecord"),
                                    reportFile(values, "log_b.bbxrecord"),
                                    values.logBufferSize,
                                    0,
                                    1,
                                    0,
                                    &writable->log};
    // The error store is count-restricted and reuses maxCustomExceptions as its limit. With error
    // reporting off the limit becomes 0, so 8 custom exceptions with reporting off gives maxCount
    // 0.
    readOnly->errorStore = BBXABStore{reportFile(values, "errors_a.bbxrecord"),
                                      reportFile(values, "errors_b.bbxrecord"),
                                      0,
                                      values.errorReportingEnabled ? values.maxCustomExceptions : 0,
                                      0,
                                      1,
                                      &writable->errors};
    // This store is count-restricted to maxCustomExceptions whatever customExceptionsEnabled says;
    // that flag gates only the exception store of block 6.
    readOnly->customExceptionStore = BBXABStore{reportFile(values, "custom_exception_a.bbxrecord"),
                                                reportFile(values, "custom_exception_b.bbxrecord"),
                                                0,
                                                values.maxCustomExceptions,
                                                0,
                                                1,
                                                &writable->customExceptions};
}

// The identity section holds fixed generator and version strings, then the copied key, start time
// and ids. Each open/begin must pair with end/close in this order.
void writeIdentity(BBXFile* file, const InitValues& values) {
    BBXFileOpenSection(file, "identity");
    BBXFileBeginObject(file);
    BBXFileWriteStringEntry(file, "generator", "Blackbox Mac SDK/3.6.0");
    BBXFileWriteStringEntry(file, "build_version", "99");
    BBXFileWriteStringEntry(file, "display_version", "3.6.0");
    BBXFileWriteNSStringEntry(file, "api_key", values.apiKey);
    BBXFileWriteUnsignedEntry(file, "started_at", static_cast<uint64_t>(values.startedAt));
    BBXFileWriteNSStringEntry(file, "session_id", values.sessionID);
    BBXFileWriteNSStringEntry(file, "install_id", values.installID);
    BBXFileWriteNSStringEntry(file, "beta_token", values.betaToken);
    BBXFileEndObject(file);
    BBXFileCloseSection(file);
}

// The bundle, build and display values are read from BCNApplication at write time, not from the
// caller's record.
void writeApplication(BBXFile* file, const InitValues& values) {
    BBXFileOpenSection(file, "application");
    BBXFileBeginObject(file);
    BBXFileWriteNSStringEntry(file, "bundle_id", BCNApplicationGetEscapedBundleIdentifier());
    BBXFileWriteNSStringEntry(file, "custom_bundle_id", values.customBundleID);
    BBXFileWriteNSStringEntry(file, "build_version", BCNApplicationGetBuildVersion());
    BBXFileWriteNSStringEntry(file, "display_version", BCNApplicationGetDisplayVersion());
    BBXFileWriteNSStringEntry(file, "extension_id", BBXApplicationExtensionPointIdentifier());
    BBXFileEndObject(file);
    BBXFileCloseSection(file);
}

// Metadata is rewritten from scratch: any earlier file is removed, then the identity, host,
// application and executable sections are written in that order. A failure to open the file
// abandons the record, while host or executable failures are only logged and the remaining
// sections are still written.
void recordMetadata(const InitValues& values) {
    static const char* const kFunction = "BBXContextRecordMetadata";
    std::string path = (std::filesystem::path(values.reportPath) / "metadata.bbxrecord").string();
    if (!BBXUnlinkIfExists(path.c_str()))
        BBXSDKLog("%s: Unable to unlink existing metadata file %s\n", kFunction, path.c_str());
    BBXFile file;
    if (!BBXFileInit(&file, path.c_str(), false)) {
        BBXSDKLog("%s: Unable to open metadata file %s\n", kFunction, path.c_str());
        BBXSDKLog("%s: Unable to record context metadata\n", kFunction);
        return;
    }
    writeIdentity(&file, values);
    if (!BBXHostRecord(&file)) BBXSDKLog("%s: Unable to write out host metadata\n", kFunction);
    writeApplication(&file, values);
    if (!BBXBinaryImageRecordExecutable(&file)) BBXSDKLog("%s: Unable to write out executable metadata\n", kFunction);
    BBXFileClose(&file);
}

}  // namespace

// With kBBXHandlerStackSize 0x40000 this is 0x80000 + sizeof(BBXWritableContext) + 16 bytes.
size_t BBXContextWritableRegionSize() {
    // Blocks are rounded up to 16 bytes each.
    return 2 * kBBXHandlerStackSize + sizeof(BBXWritableContext) + 16;
}

// The read-only region holds the record, 16 bytes of slack and 16384 bytes for the strings
// BBXCopyString copies, which include every report-file path and cachesPath.
size_t BBXContextReadOnlyRegionSize() { return sizeof(BBXReadOnlyContext) + 16 + kBBXReadOnlyStringRoom; }

// A null data pointer returns at once and sets nothing up. Every block holds the shared InitValues
// pointer, so the copy lives until the last block has run.
void BBXContextInitialize(const BBXContextInitData* data) {
    static const char* const kFunction = "BBXContextInitialize";
    if (!data) return;
    auto values = std::make_shared<InitValues>();
    values->apiKey = text(data->apiKey);
    values->customBundleID = text(data->customBundleID);
    // A null reportPath becomes empty, so every report file then resolves relative to the working
    // directory.
    values->reportPath = data->reportPath ? data->reportPath : "";
    values->sessionID = text(data->sessionID);
    values->installID = text(data->installID);
    values->betaToken = text(data->betaToken);
    values->machExceptionMask = data->machExceptionMask;
    values->errorReportingEnabled = data->errorReportingEnabled != 0;
    values->customExceptionsEnabled = data->customExceptionsEnabled != 0;
    values->maxCustomExceptions = data->maxCustomExceptions;
    values->logBufferSize = data->logBufferSize;
    values->maxCustomKeys = data->maxCustomKeys;
    values->startedAt = ::time(nullptr);

    // 1. The queues, the mapping and the two records. The handler stacks stay
    // as the fresh mapping gave them, zeroed, and untouched until a handler
    // runs on them.
    {
        // Fresh serial queues replace any left by an earlier call, and holders of the old
        // shared_ptrs keep those queues alive.
        std::lock_guard lock(queues().mutex);
        queues().logging = dispatch::Queue::createSerial("org.blackbox.mac.logging");
        queues().binaryImages = dispatch::Queue::createSerial("org.blackbox.mac.binary-images");
        queues().exception = dispatch::Queue::createSerial("org.blackbox.mac.exception");
    }
    // The allocator is sized by the two functions above and published before the records, so
    // BBXContextGetAllocator already sees it.
    BBXAllocator* allocator = BBXAllocatorCreate(BBXContextWritableRegionSize(), BBXContextReadOnlyRegionSize());
    gAllocator.store(allocator);
    // The read-only record is placement-constructed with {}, so members without a default, such as
    // the sigaction array, start zeroed.
    auto* readOnly = new (BBXAllocatorSafeAllocate(allocator, sizeof(BBXReadOnlyContext), BBXAllocationReadOnly))
        BBXReadOnlyContext{};
    // Both handler stacks come from the writable part, because a handler running on them must
    // write after the read-only part is protected.
    readOnly->signalStack = BBXAllocatorSafeAllocate(allocator, kBBXHandlerStackSize, BBXAllocationWritable);
    readOnly->machServerStack = BBXAllocatorSafeAllocate(allocator, kBBXHandlerStackSize, BBXAllocationWritable);
    auto* writable = new (BBXAllocatorSafeAllocate(allocator, sizeof(BBXWritableContext), BBXAllocationWritable))
        BBXWritableContext{};
    writable->sdkLogFD = -1;
    writable->crashRecorded = 0;
    readOnly->initialized = 0;
    // The fence orders the records' initial contents before the pointer stores that let other
    // threads reach them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    gReadOnly.store(readOnly);
    gWritable.store(writable);

    // The crash path's own needs: the thread-suspension handler, glibc's
    // assertion message.
    BBXProcessInitializeRuntime();

    // 2. The group of set-up blocks on the default global queue.
    auto group = std::make_shared<dispatch::Group>();
    auto global = dispatch::Queue::global(dispatch::Priority::Default);
    // Each block holds the group: a block that outlives the wait below still
    // leaves a live group.
    auto inGroup = [group, global](std::function<void()> block) {
        group->async(global, [group, block = std::move(block)] { block(); });
    };

    // 3. The diagnostic log's path, any earlier log removed.
    readOnly->sdkLogPath = reportFile(*values, "sdk.log");
    // A null path skips the removal, and only a removal failure other than "file not found" is
    // logged.
    if (readOnly->sdkLogPath && ::unlink(readOnly->sdkLogPath) != 0 && errno != ENOENT)
        foundation::systemLog(std::string("[Blackbox:Crash] Unable to write initialize SDK write paths ") +
                              std::strerror(errno));

    // 4. Debugger, observer, delegate.
    readOnly->debuggerAttached = BBXProcessDebuggerAttached() ? 1 : 0;
    // These opaque pointers are stored as given, and nothing here dereferences them.
    readOnly->crashObserver = data->crashObserver;
    readOnly->delegate = data->delegate;
    readOnly->firstInstall = data->firstInstall ? 1 : 0;

    // 5. Host.
    inGroup([readOnly] {
        runHook(1);
        BBXHostInitialize();
        // pageSize and cachesPath are filled on a worker, so they can be relied on only once
        // initialized is set.
        readOnly->pageSize = BBXHostGetPageSize();
        readOnly->cachesPath = BBXCopyString(foundation::Paths::caches().string().c_str());
    });
    // 6. User logging.
    inGroup([readOnly, writable, values] {
        runHook(2);
        // The store paths must be in place before BBXUserLoggingInitStores runs later in this same
        // block.
        fillUserLoggingStores(readOnly, writable, *values);
        BBXUserLoggingInitStores(readOnly, writable);
    });
    // 7. Binary images.
    inGroup([readOnly, values] {
        runHook(3);
        // The path is set first, so it is already in place when BBXBinaryImageInit runs.
        readOnly->binaryImagesPath = reportFile(*values, "binary_images.bbxrecord");
        BBXBinaryImageInit();
    });
    // 8, 9. Handlers, unless a debugger would catch every signal first.
    if (readOnly->debuggerAttached) {
        // With a debugger attached, steps 8 and 9 are skipped, so signalStore, machStore and
        // exceptionStore keep their zeroed paths and the handler stacks go unused.
        BBXSDKLog("%s: Debugger present - not installing handlers\n", kFunction);
    } else {
        // The alternate stack belongs to the thread that installs it: this one,
        // which a stack overflow is likeliest to end, not a set-up worker.
        BBXSignalInstallAltStack(&readOnly->signalStore, readOnly->signalStack);
        inGroup([readOnly, values] {
            runHook(4);
            // Each handler block writes only its own sub-record of readOnly (signalStore,
            // machStore, exceptionStore), and each sets its path before its initialiser runs.
            readOnly->signalStore.path = reportFile(*values, "signal.bbxrecord");
            BBXSignalInitialize(&readOnly->signalStore);
        });
        inGroup([readOnly, values] {
            runHook(5);
            readOnly->machStore.path = reportFile(*values, "mach_exception.bbxrecord");
            BBXMachExceptionInit(&readOnly->machStore, values->machExceptionMask);
        });
        inGroup([readOnly, writable, values] {
            runHook(6);
            readOnly->exceptionStore.path = reportFile(*values, "exception.bbxrecord");
            // The limit is 0 when custom exceptions are off; enabled with maxCustomExceptions 8 it
            // is 8. The counter lives in the writable record so it can rise after protection.
            readOnly->exceptionStore.maxCount = values->customExceptionsEnabled ? values->maxCustomExceptions : 0;
            readOnly->exceptionStore.counter = &writable->exceptionCount;
            BBXExceptionInitialize(&readOnly->exceptionStore, &writable->exceptionCount);
        });
    }
    // 10. Metadata.
    inGroup([values] {
        runHook(7);
        // This block touches no record, only the copied values and the report folder.
        recordMetadata(*values);
    });
    // 11. Once every block has run: initialised, then write-protected. When
    // the set-up ends within the wait below, this thread finishes it before
    // returning, so a caller's first keys and log lines find the context
    // initialised; the group's notice would run a moment later on a worker.
    // Whichever comes first does it; the other waits until it is done.
    auto finished = std::make_shared<std::once_flag>();
    // The once_flag is held on the heap and shared by both callers, so the notice can still use it
    // after this function has returned.
    auto finish = [finished, readOnly, allocator] {
        std::call_once(*finished, [readOnly, allocator] {
            std::atomic_thread_fence(std::memory_order_seq_cst);
            // initialized must be written before protection, because once BBXAllocatorProtect
            // succeeds the record can no longer be written. The surrounding fences order every
            // block's writes before the flag.
            std::atomic_ref<uint8_t>(readOnly->initialized).store(1);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            // A protection failure is only logged, and the context stays marked as initialised.
            if (!BBXAllocatorProtect(allocator)) BBXSDKLog("%s: Error: Memory protection failed\n", kFunction);
        });
    };
    // The notice is registered before the wait so it still fires after a timeout. When the wait
    // succeeds both paths reach finish, and call_once turns the second call into a no-op.
    group->notify(global, finish);
    // 12. A slow set-up finishes in the background.
    if (group->wait(kInitializationWaitSeconds)) finish();
    else BBXSDKLog("%s: Error: Delayed initialization\n", kFunction);
}

bool BBXContextIsInitialized() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    BBXReadOnlyContext* readOnly = gReadOnly.load();
    // Any pointer value below 4096, null included, counts as no context.
    if (reinterpret_cast<uintptr_t>(readOnly) < 4096) return false;
    return std::atomic_ref<uint8_t>(readOnly->initialized).load() != 0;
}

bool BBXContextDebuggerAttachedFlag() {
    BBXReadOnlyContext* readOnly = gReadOnly.load();
    // This needs no initialised check, because debuggerAttached is set on this thread before any
    // block is queued.
    return readOnly && readOnly->debuggerAttached;
}

bool BBXContextCrashRecorded() {
    // gWritable is published before initialized can become 1, so the dereference only happens on a
    // non-null pointer.
    return BBXContextIsInitialized() && std::atomic_ref<uint8_t>(gWritable.load()->crashRecorded).load() != 0;
}

void BBXContextSetCrashRecorded() {
    // Before initialisation this call does nothing.
    if (BBXContextIsInitialized()) std::atomic_ref<uint8_t>(gWritable.load()->crashRecorded).store(1);
}

void BBXContextReset() {
    BBXReadOnlyContext* readOnly = gReadOnly.load();
    BBXAllocator* allocator = gAllocator.load();
    // The read-only context may be protected by now: unprotect, clear, protect.
    if (readOnly && allocator && BBXAllocatorUnprotect(allocator)) {
        std::atomic_ref<uint8_t>(readOnly->initialized).store(0);
        BBXAllocatorProtect(allocator);
    }
    BBXAllocatorDestroy(allocator);
}

bool BBXContextMarkCrashRecorded() {
    if (!BBXContextIsInitialized()) return false;
    std::atomic_ref<uint8_t> flag(gWritable.load()->crashRecorded);
    // exchange makes test-and-set a single atomic step, so of two racing handlers exactly one sees
    // 0 and gets false.
    return flag.exchange(1, std::memory_order_seq_cst) != 0;
}

BBXReadOnlyContext* BBXContextGetReadOnly() { return gReadOnly.load(); }
BBXWritableContext* BBXContextGetWritable() { return gWritable.load(); }
BBXAllocator* BBXContextGetAllocator() { return gAllocator.load(); }

std::shared_ptr<dispatch::Queue> BBXContextLoggingQueue() {
    // The pointer is copied under the lock, so a concurrent re-initialisation cannot swap it
    // mid-read.
    std::lock_guard lock(queues().mutex);
    return queues().logging;
}

std::shared_ptr<dispatch::Queue> BBXContextBinaryImagesQueue() {
    std::lock_guard lock(queues().mutex);
    return queues().binaryImages;
}

std::shared_ptr<dispatch::Queue> BBXContextExceptionQueue() {
    std::lock_guard lock(queues().mutex);
    return queues().exception;
}

// A new hook takes effect for the blocks that start after this store.
void BBXContextSetBlockHook(BBXContextBlockHook hook) { gBlockHook.store(hook); }
