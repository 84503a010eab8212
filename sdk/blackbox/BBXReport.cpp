/*
 * Exposes an internal report to callers. Read accessors forward to it and answer empty or false
 * when there is none. Setters write key-value pairs into one of two stores in the report's content
 * folder: arbitrary user values go to the user store, and the user id, name and email go under
 * fixed keys into the internal store. Each store is an incremental file plus a compacted file,
 * with limits read from the read-only context on every write.
 */
#include "sdk/blackbox/BBXReport.h"

#include "sdk/blackbox/BBXContext.h"
#include "sdk/blackbox/BBXInternalReport.h"
#include "sdk/blackbox/BBXUserLogging.h"

BBXReport::BBXReport(std::shared_ptr<BBXInternalReport> internalReport) : internalReport_(std::move(internalReport)) {
    // Without an internal report the four paths stay empty. Every recording call then returns
    // early, so the empty paths are never used.
    if (!internalReport_) return;
    internalCompactedPath_ = internalReport_->pathForContentFile("internal_compacted_kv.bbxrecord");
    internalIncrementalPath_ = internalReport_->pathForContentFile("internal_incremental_kv.bbxrecord");
    userCompactedPath_ = internalReport_->pathForContentFile("user_compacted_kv.bbxrecord");
    userIncrementalPath_ = internalReport_->pathForContentFile("user_incremental_kv.bbxrecord");
}

std::optional<std::string> BBXReport::identifier() const {
    if (!internalReport_) return std::nullopt;
    return internalReport_->identifier();
}

std::optional<std::string> BBXReport::bundleVersion() const {
    return internalReport_ ? internalReport_->bundleVersion() : std::nullopt;
}

std::optional<std::string> BBXReport::bundleShortVersionString() const {
    return internalReport_ ? internalReport_->bundleShortVersionString() : std::nullopt;
}

std::optional<foundation::Date> BBXReport::dateCreated() const {
    return internalReport_ ? internalReport_->dateCreated() : std::nullopt;
}

std::optional<std::string> BBXReport::OSVersion() const {
    return internalReport_ ? internalReport_->OSVersion() : std::nullopt;
}

std::optional<std::string> BBXReport::OSBuildVersion() const {
    return internalReport_ ? internalReport_->OSBuildVersion() : std::nullopt;
}

bool BBXReport::isCrash() const { return internalReport_ && internalReport_->isCrash(); }

void BBXReport::setObjectValue(const foundation::PlistValue& value, const std::optional<std::string>& key) {
    recordValueForUserKey(value, key);
}

void BBXReport::setUserIdentifier(const std::optional<std::string>& identifier) {
    // An empty optional is recorded as a null value under the key rather than being skipped.
    recordValueForInternalKey(identifier ? foundation::PlistValue(*identifier) : nullptr, "com.blackbox.user-id");
}

void BBXReport::setUserName(const std::optional<std::string>& name) {
    recordValueForInternalKey(name ? foundation::PlistValue(*name) : nullptr, "com.blackbox.user-name");
}

void BBXReport::setUserEmail(const std::optional<std::string>& email) {
    recordValueForInternalKey(email ? foundation::PlistValue(*email) : nullptr, "com.blackbox.user-email");
}

void BBXReport::recordValueForUserKey(const foundation::PlistValue& value, const std::optional<std::string>& key) {
    // Writes are dropped silently when there is no report or the context is not initialized, since
    // the storage limits are read from that context.
    if (!internalReport_ || !BBXContextIsInitialized()) return;
    BBXKVStorage store = userKVStorage();
    // userCount_ is passed by address, so the write can update the count this object keeps between
    // calls. The user and internal stores keep separate counts.
    BBXUserLoggingWriteKeyValue(key, value, &store, &userCount_);
}

void BBXReport::recordValueForInternalKey(const foundation::PlistValue& value, const std::optional<std::string>& key) {
    if (!internalReport_ || !BBXContextIsInitialized()) return;
    BBXKVStorage store = internalKVStorage();
    BBXUserLoggingWriteKeyValue(key, value, &store, &internalCount_);
}

BBXKVStorage BBXReport::userKVStorage() const {
    const BBXReadOnlyContext* readOnly = BBXContextGetReadOnly();
    // The returned struct holds c_str pointers into this object's path strings. It is valid only
    // while this report lives and its paths are unchanged.
    return BBXKVStorage{userIncrementalPath_.c_str(), userCompactedPath_.c_str(),
                        readOnly->userLogging.maxIncrementalEntries, readOnly->keyValueStore.maxUserKeys};
}

BBXKVStorage BBXReport::internalKVStorage() const {
    const BBXReadOnlyContext* readOnly = BBXContextGetReadOnly();
    // This uses the same incremental-entry limit as the user store, but caps keys at
    // maxInternalKeys.
    return BBXKVStorage{internalIncrementalPath_.c_str(), internalCompactedPath_.c_str(),
                        readOnly->userLogging.maxIncrementalEntries, readOnly->keyValueStore.maxInternalKeys};
}
