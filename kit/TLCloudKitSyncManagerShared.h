#pragma once
// What the sync engine's source files share: the settings suite, its
// notifications and status line, and log-safe record names.

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/TLSettings.h"
#include "kit/TLSyncUploader.h"
#include "kit/TLSyncedObject.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/cloud/Error.h"
#include "platform/cloud/Record.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

namespace syncshared {

// The sync sources' name for the one settings suite.
inline constexpr auto& settings = TLSettings;

inline void postNotification(const char* name) { foundation::NotificationCenter::defaultCenter().post(name); }

// The status line: a text, or none to show the last-sync line again.
inline void postStatus(const std::optional<std::string>& status) {
    foundation::Notification notification{TLShowSyncStatusNotification, nullptr, {}, {}};
    if (status) notification.value = *status;
    foundation::NotificationCenter::defaultCenter().post(notification);
}

// A printable form of a record name for log lines (NULs would end the line).
inline std::string printableName(const std::string& name) {
    std::string out = name.substr(0, 64);
    std::replace(out.begin(), out.end(), '\0', '?');
    return out;
}

// The attribute holding an object's record name.
inline const char* identifierKey(std::string_view entity) {
    if (entity == List::kEntityName) return "listID";
    if (entity == Clipping::kEntityName) return "clippingID";
    return "assetID";
}

// The server's date of the version the object's system fields name; nothing
// when it has none or they cannot be read.
inline std::optional<foundation::Date> storedVersionDate(const TLSyncedObject& object) {
    auto fields = object.recordSystemFields();
    if (!fields || fields->empty()) return std::nullopt;
    auto stored = cloud::Record::withSystemFields(*fields);
    return stored ? stored->modificationDate() : std::nullopt;
}

// Whether the object holds a change made here that no server version has: a
// version written back or fetched leaves its date equal to the server's.
inline bool holdsLocalChange(const TLSyncedObject& object) {
    const auto modified = object.modifiedDate();
    return modified && modified != storedVersionDate(object);
}

// The record name of a list, clipping or asset; nothing for another object.
inline std::optional<std::string> recordNameOf(const store::ManagedObject& object) {
    if (const auto* clipping = dynamic_cast<const Clipping*>(&object)) return clipping->clippingID();
    if (const auto* list = dynamic_cast<const List*>(&object)) return list->listID();
    if (const auto* asset = dynamic_cast<const Asset*>(&object)) return asset->assetID();
    return std::nullopt;
}

// The delay before a retry for a busy, limited or unavailable service:
// the server's retry-after rounded up, at least 1 s and at most 1 h; 30 s
// (TLSyncUploader::retryDelay()) when it gave none.
inline double retryDelay(const cloud::Error& error) {
    if (!error.retryAfter) return TLSyncUploader::retryDelay();
    return std::clamp(std::ceil(*error.retryAfter), 1.0, 3600.0);
}

// An error for the Sync pane to show.
inline void postError(const cloud::Error& error) {
    foundation::Notification notification{TLSyncErrorNotification, nullptr, error.toFoundationError(), {}};
    foundation::NotificationCenter::defaultCenter().post(notification);
}

// Stores the current local time as the last sync, the file written soon: a
// pass that served hundreds of saves ends hundreds of requests at once.
inline void storeLastSyncDate() {
    auto suite = settings();
    suite->setObject(foundation::Date::now(), TLUserDefaultsLastSyncDate);
    TLSynchronizeSettingsSoon(suite);
}

}  // namespace syncshared
