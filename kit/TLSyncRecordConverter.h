#pragma once
// The sync engine's record format: the records it sends for lists, clippings
// and asset files, and what a fetched record does to the store. It holds no
// state of a sync under way: the record zone and the removal of a clipping's
// asset files come at construction, the context to apply to with each call.
//
// Threads: records are built on the objects' context queue; records are
// applied from the import context's queue (each apply waits for a block on
// the context given, which runs at once there).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/cloud/Record.h"
#include "platform/cloud/RecordZoneID.h"

namespace store {
class Context;
}

class Asset;
class Clipping;
class List;
class TLSyncedObject;

class TLSyncRecordConverter {
public:
    // Removes the asset files of the clipping with the identifier given.
    using DeleteClippingAssets = std::function<void(const std::string& clippingID)>;

    TLSyncRecordConverter(cloud::RecordZoneID zoneID, DeleteClippingAssets deleteClippingAssets);

    // Whether a record name may be applied: not empty, no NUL, at most
    // TLCloudKitSyncManager::kMaxRecordNameBytes bytes.
    static bool isUsableRecordName(const std::string& name);
    // The object of the entity named by the record name, in the context (on its queue); null when none.
    static std::shared_ptr<TLSyncedObject> objectNamed(store::Context& context, const std::string& entity,
                                                       const std::string& recordName);

    // Records for local objects: a new record in the zone, or the given one
    // with the object's fields set.
    cloud::Record newRecordForList(const List& list) const;
    cloud::Record newRecordForClipping(const Clipping& clipping) const;
    cloud::Record newRecordForAsset(const Asset& asset) const;
    cloud::Record& updatedRecordForList(cloud::Record& record, const List& list) const;
    cloud::Record& updatedRecordForClipping(cloud::Record& record, const Clipping& clipping) const;
    cloud::Record& updatedRecordForAsset(cloud::Record& record, const Asset& asset) const;
    // The object's values put on a record of its type (false: another
    // type), or a new record for it (none for an object of another entity).
    bool putObjectValues(cloud::Record& record, const TLSyncedObject& object) const;
    std::optional<cloud::Record> newRecordForObject(const TLSyncedObject& object) const;

    // Applies one fetched record to the import context and waits for it,
    // without saving (an asset record's file placed now, or already placed);
    // a record of another type, or one whose names are unsafe, is skipped
    // with a log line. Nothing happens without a context.
    void applyChangedRecord(const std::shared_ptr<store::Context>& importer, const cloud::Record& record,
                            bool placeAssetFile = true) const;
    void applyListRecord(const std::shared_ptr<store::Context>& importer, const cloud::Record& record) const;
    void applyClippingRecord(const std::shared_ptr<store::Context>& importer, const cloud::Record& record) const;
    void applyAssetRecord(const std::shared_ptr<store::Context>& importer, const cloud::Record& record,
                          bool placeFile) const;
    // Copies an asset record's downloaded file into its clipping's folder,
    // while the download is still there; false for unusable names.
    static bool placeAssetFile(const cloud::Record& record);
    // On the import context's queue: deletes the local object a deleted
    // record named, unsaved, with a clipping's or an asset's files.
    void deleteObject(const std::shared_ptr<store::Context>& importer, const std::string& recordName) const;

private:
    // The import context when the record is of the type and its name is
    // usable (a log line when not); null otherwise.
    static std::shared_ptr<store::Context> contextForApplying(const std::shared_ptr<store::Context>& importer,
                                                              const cloud::Record& record, const char* recordType);

    cloud::RecordZoneID zoneID_;
    DeleteClippingAssets deleteClippingAssets_;
};
