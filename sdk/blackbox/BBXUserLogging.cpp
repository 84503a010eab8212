/*
 * Records user logs, errors and key-value pairs as sections in files named by the context's
 * stores, running writes on the logging queue when one exists and waiting for them. Logs and
 * errors go to A/B file pairs: each write appends to the active file, then a queued check swaps to
 * the other file, deleting it first, once an entry count or file size passes its limit. Key-value
 * writes append to an incremental file and, after maxIncrementalEntries writes, queue a compaction
 * that merges it into the compacted file, keeping the most recently set keys up to the store's
 * limit. BBXUserLoggingInitStores sets the counters, start time and timebase factor the writes
 * use; recording calls do nothing while the context is uninitialized.
 */
#include "sdk/blackbox/BBXUserLogging.h"

#include <execinfo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <unordered_map>

#include "platform/crash/MachineTime.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/SystemLog.h"
#include "sdk/blackbox/BBXContext.h"
#include "sdk/blackbox/BBXFile.h"
#include "sdk/blackbox/BBXSDKLog.h"
#include "sdk/blackbox/BBXUtilities.h"

namespace {

constexpr uint32_t kDefaultLogBufferSize = 131072;
constexpr int kMaxErrorFrames = 512;

// Runs block on the logging queue and waits for it; in place when there is
// no queue yet.
void onLoggingQueue(const std::function<void()>& block) {
    // sync waits for the block, so callers may capture their locals by reference.
    if (auto queue = BBXContextLoggingQueue()) queue->sync(block);
    else block();
}

BBXKVStorage userStorage(const BBXReadOnlyContext* readOnly) {
    return BBXKVStorage{readOnly->keyValueStore.userIncrementalPath, readOnly->keyValueStore.userCompactedPath,
                        readOnly->userLogging.maxIncrementalEntries, readOnly->keyValueStore.maxUserKeys};
}

BBXKVStorage internalStorage(const BBXReadOnlyContext* readOnly) {
    return BBXKVStorage{readOnly->keyValueStore.internalIncrementalPath, readOnly->keyValueStore.internalCompactedPath,
                        readOnly->userLogging.maxIncrementalEntries, readOnly->keyValueStore.maxInternalKeys};
}

// A store whose paths outlive the caller's record: the compaction runs later.
struct OwnedStorage {
    std::string incrementalPath;
    std::string compactedPath;
    uint32_t maxIncrementalEntries;
    uint32_t maxKeys;

    // Copies the caller's C strings; storage() hands back pointers into this object, valid only
    // while it lives.
    explicit OwnedStorage(const BBXKVStorage& store)
        : incrementalPath(store.incrementalPath), compactedPath(store.compactedPath),
          maxIncrementalEntries(store.maxIncrementalEntries), maxKeys(store.maxKeys) {}
    BBXKVStorage storage() const {
        return BBXKVStorage{incrementalPath.c_str(), compactedPath.c_str(), maxIncrementalEntries, maxKeys};
    }
};

void writeKVSection(BBXFile* file, const std::string& key, const std::optional<std::string>& value) {
    BBXFileOpenSection(file, "kv");
    BBXFileBeginObject(file);
    BBXFileWriteHexEntry(file, "key", key.c_str());
    // A nullopt value, from a null PlistValue, is written with a null string; compaction deletes a
    // key whose entry reads back with no value or a null one.
    BBXFileWriteHexEntry(file, "value", value ? value->c_str() : nullptr);
    BBXFileEndObject(file);
    BBXFileCloseSection(file);
}

// On the logging queue: the section, then the count that triggers compaction.
void writeKeyValueNow(const std::string& key, const std::optional<std::string>& value, const BBXKVStorage* store,
                      uint32_t* counter) {
    static const char* const kFunction = "BBXUserLoggingWriteKeyValue";
    if (!store || !counter || !store->incrementalPath || !store->compactedPath) {
        BBXSDKLog("%s: Bad parameters\n", kFunction);
        return;
    }
    BBXFile file;
    if (!BBXFileInitWithPathMode(&file, store->incrementalPath, true, true)) {
        BBXSDKLog("%s: Unable to open k-v file\n", kFunction);
        return;
    }
    BBXFileWriteWholeSections(&file, [&](BBXFile* line) { writeKVSection(line, key, value); });
    BBXFileClose(&file);
    *counter += 1;
    // A limit of 0 turns compaction off; with 100, the 100th write resets the counter and
    // schedules one.
    if (store->maxIncrementalEntries == 0 || *counter < store->maxIncrementalEntries) return;
    // The count restarts now rather than after the compaction: the compaction
    // is queued ahead of every later write, so it still takes all of them in,
    // and the counter's owner need not outlive the queued block.
    *counter = 0;
    auto owned = std::make_shared<OwnedStorage>(*store);
    // On the queue, the compaction is queued behind the block now running; without a queue it runs
    // inline.
    if (auto queue = BBXContextLoggingQueue()) {
        queue->async([owned] {
            BBXKVStorage storage = owned->storage();
            BBXUserLoggingCompactKVEntries(&storage);
        });
    } else {
        BBXKVStorage storage = owned->storage();
        BBXUserLoggingCompactKVEntries(&storage);
    }
}

void recordKeyValue(const std::optional<std::string>& key, const foundation::PlistValue& value, bool internal) {
    if (!key || !BBXContextIsInitialized()) return;
    BBXReadOnlyContext* readOnly = BBXContextGetReadOnly();
    BBXWritableContext* writable = BBXContextGetWritable();
    // The store record lives on this frame; it only has to last while BBXUserLoggingWriteKeyValue
    // waits, since a compaction copies the paths.
    BBXKVStorage store = internal ? internalStorage(readOnly) : userStorage(readOnly);
    uint32_t* counter =
        internal ? &writable->keyValue.internalIncrementalCount : &writable->keyValue.userIncrementalCount;
    BBXUserLoggingWriteKeyValue(key, value, &store, counter);
}

// A dictionary that remembers the order its keys were last set in.
class RecencyDictionary {
public:
    // Removing first moves a re-set key to the newest end; each entry keeps its list iterator so
    // removal needs no search, and list iterators stay valid as other keys come and go.
    void set(const std::string& key, const foundation::PlistValue& value) {
        remove(key);
        order_.push_back(key);
        entries_[key] = Entry{value, std::prev(order_.end())};
    }
    void remove(const std::string& key) {
        auto found = entries_.find(key);
        if (found == entries_.end()) return;
        order_.erase(found->second.position);
        entries_.erase(found);
    }
    size_t size() const { return entries_.size(); }
    // Drops the count keys set longest ago.
    void dropOldest(size_t count) {
        while (count-- > 0 && !order_.empty()) remove(order_.front());
    }
    template <class Visit>
    void forEach(Visit&& visit) const {
        // Visits keys oldest first.
        for (const auto& key : order_) visit(key, entries_.at(key).value);
    }

private:
    struct Entry {
        foundation::PlistValue value;
        std::list<std::string>::iterator position;
    };
    std::list<std::string> order_;
    std::unordered_map<std::string, Entry> entries_;
};

std::string activePath(const BBXABStore* store) {
    const char* path = BBXUserLoggingActivePath(store);
    return path ? path : "";
}

// The file being switched to is deleted first, so it starts empty while the file just left keeps
// the latest entries; a failed delete is logged and the flip still happens.
void swap(const BBXABStore* store) {
    bool onA = store->state->activeFile == 0;
    const char* next = onA ? store->bPath : store->aPath;
    if (next && next[0] != '\0' && !BBXUnlinkIfExists(next))
        BBXSDKLog("%s: Error: unable to remove file %s\n", "BBXUserLoggingCheckAndSwapABFiles", next);
    store->state->activeFile = onA ? 1 : 0;
}

}  // namespace

void BBXUserLoggingInitStores(BBXReadOnlyContext* readOnly, BBXWritableContext* writable) {
    if (!readOnly || !writable) return;
    // Store states and both key-value counters restart from zero at each init.
    writable->log = BBXABStoreState{};
    writable->errors = BBXABStoreState{};
    writable->customExceptions = BBXABStoreState{};
    writable->keyValue.userIncrementalCount = 0;
    writable->keyValue.internalIncrementalCount = 0;
    readOnly->userLogging.maxIncrementalEntries = kBBXKeyValueMaxIncrementalEntries;
    readOnly->userLogging.startTime = BBXUserLoggingMachineTime();
    crash::Timebase timebase = crash::machineTimebase();
    // Integer division: a timebase of 125/3 gives 41, not 41.67; a zero denominator falls back to
    // 1.
    readOnly->userLogging.timebaseFactor = timebase.denom ? timebase.numer / timebase.denom : 1;
}

// A string comes back as itself, without the quoting description() might add.
std::optional<std::string> BBXUserLoggingValueDescription(const foundation::PlistValue& value) {
    if (value.isNull()) return std::nullopt;
    if (const std::string* text = value.asString()) return *text;
    return value.description();
}

void BBXUserLoggingRecordUserKeyValue(const std::optional<std::string>& key, const foundation::PlistValue& value) {
    recordKeyValue(key, value, false);
}

void BBXUserLoggingRecordInternalKeyValue(const std::optional<std::string>& key, const foundation::PlistValue& value) {
    recordKeyValue(key, value, true);
}

// Writes on the calling thread, not through onLoggingQueue; a compaction that falls due is still
// queued.
void BBXUserLoggingWriteInternalKeyValue(const std::optional<std::string>& key, const foundation::PlistValue& value) {
    if (!key || !BBXContextIsInitialized()) return;
    BBXKVStorage store = internalStorage(BBXContextGetReadOnly());
    writeKeyValueNow(*key, BBXUserLoggingValueDescription(value), &store,
                     &BBXContextGetWritable()->keyValue.internalIncrementalCount);
}

void BBXUserLoggingWriteKeyValue(const std::optional<std::string>& key, const foundation::PlistValue& value,
                                 const BBXKVStorage* store, uint32_t* counter) {
    if (!key) return;
    std::optional<std::string> description = BBXUserLoggingValueDescription(value);
    // The reference captures hold because onLoggingQueue returns only after the block has run.
    onLoggingQueue([&] { writeKeyValueNow(*key, description, store, counter); });
}

std::vector<foundation::PlistValue> BBXUserLoggingReadKVFile(const char* path) {
    std::vector<foundation::PlistValue> entries;
    // Keeps only sections with a "kv" dictionary; a file that cannot be read gives an empty list.
    auto sections = BBXFileReadSections(path, true, [](const foundation::PlistValue& section) {
        const foundation::PlistValue* entry = section.get("kv");
        return entry && entry->asDictionary() ? std::optional<foundation::PlistValue>(*entry) : std::nullopt;
    });
    if (sections) entries = std::move(*sections);
    return entries;
}

void BBXUserLoggingCompactKVEntries(const BBXKVStorage* store) {
    static const char* const kFunction = "BBXUserLoggingCompactKVEntries";
    if (reinterpret_cast<uintptr_t>(store) < 4096 || !store->incrementalPath || !store->compactedPath) {
        BBXSDKLog("%s: Error: storage invalid\n", kFunction);
        return;
    }
    // Keys in the order they were last written: the compacted file keeps that
    // order, so the next compaction still drops the stalest keys first.
    RecencyDictionary keys;
    // Compacted entries load first, in file order, so the incremental entries after them override
    // and reorder them.
    for (const auto& entry : BBXUserLoggingReadKVFile(store->compactedPath)) {
        const foundation::PlistValue* key = entry.get("key");
        if (key && key->asString()) keys.set(*key->asString(), entry.get("value") ? *entry.get("value") : nullptr);
    }
    for (const auto& entry : BBXUserLoggingReadKVFile(store->incrementalPath)) {
        const foundation::PlistValue* key = entry.get("key");
        if (!key || !key->asString()) continue;
        const foundation::PlistValue* value = entry.get("value");
        // An entry without a value, or with a null one, deletes the key; any other value makes it
        // the newest.
        if (!value || value->isNull()) keys.remove(*key->asString());
        else keys.set(*key->asString(), *value);
    }
    // Deleted so the merged set is written into an empty file; a failed delete is logged and the
    // write goes on.
    if (!BBXUnlinkIfExists(store->compactedPath))
        BBXSDKLog("%s: Error: Unable to remove compacted KV store before compaction %s\n", kFunction,
                  std::strerror(errno));
    BBXFile file;
    if (!BBXFileInitWithPathMode(&file, store->compactedPath, true, true)) {
        BBXSDKLog("%s: Error: Unable to open compacted k-v file\n", kFunction);
        return;
    }
    if (keys.size() > store->maxKeys) {
        BBXSDKLog("%s: Truncating KV set, which is above max %d\n", kFunction, static_cast<int>(store->maxKeys));
        if (store->maxKeys == 0) BBXSDKLog("%s: Error: Computed a bad count of keys to remove\n", kFunction);
        // For example, 120 merged keys with maxKeys 100 drop the 20 set longest ago; with maxKeys
        // 0 every key is dropped.
        keys.dropOldest(keys.size() - store->maxKeys);
    }
    // The stored hexadecimal text goes back unchanged.
    keys.forEach([&](const std::string& key, const foundation::PlistValue& value) {
        BBXFileOpenSection(&file, "kv");
        BBXFileBeginObject(&file);
        BBXFileWriteStringEntry(&file, "key", key.c_str());
        BBXFileWriteStringEntry(&file, "value", value.asString() ? value.asString()->c_str() : nullptr);
        BBXFileEndObject(&file);
        BBXFileCloseSection(&file);
    });
    BBXFileClose(&file);
    // Removed only after the compacted file is written and closed; if the process stops before
    // this, both files remain and the next compaction merges the same entries again, with the same
    // result.
    if (!BBXUnlinkIfExists(store->incrementalPath))
        BBXSDKLog("%s: Error: Unable to remove incremental KV store after compaction %s\n", kFunction,
                  std::strerror(errno));
}

const char* BBXUserLoggingActivePath(const BBXABStore* store) {
    if (!store || !store->state) return nullptr;
    // activeFile 0 selects aPath, any other value bPath.
    return store->state->activeFile == 0 ? store->aPath : store->bPath;
}

void BBXUserLoggingCheckAndSwapABFiles(const BBXABStore* store, uint64_t activeFileSize) {
    static const char* const kFunction = "BBXUserLoggingCheckAndSwapABFiles";
    if (!store) return;
    // A count-limited store ignores activeFileSize and swaps once entryCount reaches maxCount,
    // e.g. on the check after the 50th entry for 50; otherwise a size-limited store swaps when the
    // file exceeds maxSize bytes.
    if (store->countRestricted) {
        if (!store->state) {
            BBXSDKLog("%s: Error: storage has invalid pointer, but is restricted by entry count\n", kFunction);
            return;
        }
        if (store->state->entryCount < store->maxCount) return;
        store->state->entryCount = 0;
        swap(store);
        return;
    }
    if (store->sizeRestricted && store->state && activeFileSize > store->maxSize) swap(store);
}

void BBXUserLoggingWriteAndCheckABFiles(const BBXABStore* store, const std::function<void(BBXFile*)>& block) {
    if (!store || !store->state || !block) return;
    // A size-limited store's limit is maxSize, any other's maxCount; a zero limit or no active
    // path turns the store off.
    uint32_t limit = store->sizeRestricted ? store->maxSize : store->maxCount;
    if (limit == 0 || activePath(store).empty()) return;
    onLoggingQueue([&] {
        BBXFile file;
        if (!BBXFileInitWithPathMode(&file, activePath(store).c_str(), true, true)) {
            BBXSDKLog("%s: Unable to open log file\n", "BBXUserLoggingWriteAndCheckABFiles");
            return;
        }
        BBXFileWriteWholeSections(&file, block);
        uint64_t size = 0;
        BBXFileCloseWithOffset(&file, &size);
        if (store->countRestricted) store->state->entryCount += 1;
        // The store record may be the caller's own: the check takes a copy.
        BBXABStore copy = *store;
        // Queued behind this block, so the swap check runs after it returns; size is the file
        // offset at close.
        if (auto queue = BBXContextLoggingQueue())
            queue->async([copy, size] { BBXUserLoggingCheckAndSwapABFiles(&copy, size); });
        else BBXUserLoggingCheckAndSwapABFiles(&copy, size);
    });
}

namespace {

void writeLogLine(const std::string& message) {
    if (!BBXContextIsInitialized()) return;
    const BBXReadOnlyContext* readOnly = BBXContextGetReadOnly();
    uint64_t elapsed = BBXUserLoggingMachineTime() - readOnly->userLogging.startTime;
    // Elapsed machine time scaled by the timebase factor and divided by 1,000,000; e.g.
    // 5,000,000,000 with factor 1 gives 5000.
    uint64_t milliseconds = elapsed * readOnly->userLogging.timebaseFactor / 1000000;
    BBXUserLoggingWriteAndCheckABFiles(&readOnly->logStore, [&](BBXFile* file) {
        BBXFileOpenSection(file, "log");
        BBXFileBeginObject(file);
        BBXFileWriteHexEntry(file, "msg", message.c_str());
        BBXFileWriteUnsignedEntry(file, "time", milliseconds);
        BBXFileEndObject(file);
        BBXFileCloseSection(file);
    });
}

}  // namespace

void BBXUserLogv(std::string_view format, std::span<const foundation::FormatArg> arguments) {
    writeLogLine(foundation::formatArgs(format, arguments));
}

void BBXUserLogvAndNSLogv(std::string_view format, std::span<const foundation::FormatArg> arguments) {
    std::string message = foundation::formatArgs(format, arguments);
    writeLogLine(message);
    foundation::systemLog(foundation::format("%@", message));
}

uint32_t BBXUserLoggingDefaultLogBufferSize() { return kDefaultLogBufferSize; }

uint64_t BBXUserLoggingMachineTime() {
    // Under a virtual clock its seconds are multiplied by 1e9; otherwise the machine's absolute
    // time is used.
    if (dispatch::Clock::isVirtual()) return static_cast<uint64_t>(dispatch::Clock::now() * 1e9);
    return crash::machineAbsoluteTime();
}

namespace {

// [hex key, hex value] pairs of a dictionary, for entries whose key and value
// both have a description.
void writeInfo(BBXFile* file, const char* key, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // An empty list writes nothing, not even its key.
    if (pairs.empty()) return;
    BBXFileWriteKey(file, key);
    BBXFileBeginArray(file);
    for (const auto& [name, value] : pairs) {
        BBXFileBeginArray(file);
        BBXFileWriteHexElement(file, name.c_str());
        BBXFileWriteHexElement(file, value.c_str());
        BBXFileEndArray(file);
    }
    BBXFileEndArray(file);
}

}  // namespace

// noinline keeps a real frame whose return address __builtin_return_address(0) can report, so the
// backtrace is cut exactly at the caller.
__attribute__((noinline)) void BBXUserLoggingRecordError(const foundation::Error* error,
                                                         const foundation::PlistValue::Dictionary* additional) {
    if (!error || !BBXContextIsInitialized()) return;
    // The stack first, on the caller's thread, from the return address into
    // the caller on: the frames of this function (and of any wrapper around
    // backtrace(), as sanitizers have) are left out.
    void* frames[kMaxErrorFrames];
    int count = backtrace(frames, kMaxErrorFrames);
    void* intoCaller = __builtin_return_address(0);
    // Starts at 1 when the return address is not found among the frames, dropping only the
    // innermost one.
    int first = 1;
    for (int i = 0; i < count; ++i) {
        if (frames[i] == intoCaller) {
            first = i;
            break;
        }
    }
    std::vector<uint64_t> stack;
    for (int i = first; i < count; ++i) stack.push_back(reinterpret_cast<uintptr_t>(frames[i]));
    // Seconds since the epoch, taken at the call rather than when the section is written.
    auto now = static_cast<int64_t>(::time(nullptr));

    // userInfo pairs are copied as they are; additional values are kept only when
    // BBXUserLoggingValueDescription gives text, so null values are dropped.
    std::vector<std::pair<std::string, std::string>> info(error->userInfo.begin(), error->userInfo.end());
    std::vector<std::pair<std::string, std::string>> extra;
    if (additional) {
        for (const auto& [name, value] : *additional)
            if (auto description = BBXUserLoggingValueDescription(value)) extra.emplace_back(name, *description);
    }
    BBXUserLoggingWriteAndCheckABFiles(&BBXContextGetReadOnly()->errorStore, [&](BBXFile* file) {
        BBXFileOpenSection(file, "error");
        BBXFileBeginObject(file);
        BBXFileWriteHexEntry(file, "domain", error->domain.c_str());
        BBXFileWriteSignedEntry(file, "code", error->code);
        BBXFileWriteSignedEntry(file, "time", now);
        BBXFileWriteKey(file, "stacktrace");
        BBXFileBeginArray(file);
        for (uint64_t address : stack) BBXFileWriteUnsignedElement(file, address);
        BBXFileEndArray(file);
        writeInfo(file, "info", info);
        writeInfo(file, "extra_info", extra);
        BBXFileEndObject(file);
        BBXFileCloseSection(file);
    });
}
