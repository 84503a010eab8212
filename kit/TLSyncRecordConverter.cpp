/*
 * Converts between cloud records and store objects in both directions. On the way in,
 * applyChangedRecord picks the apply method by record type; each one checks the record name, then
 * works inside the import context's performBlockAndWait. There it finds the object by its ID
 * field, lets recordIsNewer or keepInStep decide whether the record's fields or the local ones
 * stand, and inserts stub parents that are still missing. deleteObject picks the entity from the
 * name's prefix. On the way out, newRecordFor* makes a record in zoneID_ and fills it through
 * updatedRecordFor*, and putObjectValues fills an existing record.
 */
#include "TLSyncRecordConverter.h"

#include <filesystem>

#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/NSDateCloudKit.h"
#include "kit/NSFileManagerExtras.h"
#include "kit/TLCloudKitSyncManager.h"
#include "kit/TLCloudKitSyncManagerShared.h"
#include "logging/TLLog.h"
#include "platform/store/Context.h"
#include "platform/store/Predicate.h"

namespace {

namespace fs = std::filesystem;

using syncshared::printableName;

// True only for a non-empty name of at most kMaxRecordNameBytes bytes with no NUL byte. Every
// apply and delete path checks names with this before they reach a fetch or a file path.
bool safeRecordName(const std::string& name) {
    return !name.empty() && name.size() <= TLCloudKitSyncManager::kMaxRecordNameBytes &&
           name.find('\0') == std::string::npos;
}

// Field readers: a value of another kind than the format gives is read as
// absent, with a log line, so a newer or damaged device cannot break the apply.
template <class T>
std::optional<T> field(const cloud::Record& record, const char* key, const char* kind) {
    // A missing key is absent without a log line; only a value of the wrong kind is logged.
    auto value = record.objectForKey(key);
    if (!value) return std::nullopt;
    if (const T* typed = std::get_if<T>(&*value)) return *typed;
    TLLogWarning(TLLogContextSync, "Ignoring field \"%@\" of %@ record %@: not a %@ value", key, record.recordType(),
                 printableName(record.recordID().recordName), kind);
    return std::nullopt;
}
// The kind string is used only in the warning.
std::optional<std::string> stringField(const cloud::Record& r, const char* key) {
    return field<std::string>(r, key, "string");
}
std::optional<int64_t> integerField(const cloud::Record& r, const char* key) {
    return field<int64_t>(r, key, "integer");
}
std::optional<foundation::Date> dateField(const cloud::Record& r, const char* key) {
    return field<foundation::Date>(r, key, "date");
}

// The value goes in as a bound argument, not spliced into the format text, so a record name cannot
// change the predicate.
std::shared_ptr<store::Predicate const> equalTo(const char* key, const std::string& value) {
    return store::Predicate::withFormat(std::string(key) + " == %@", store::Value(value)).value();
}

template <class T>
std::shared_ptr<T> firstMatch(store::Context& context, const char* entity, const char* key, const std::string& value) {
    store::FetchRequest request(entity);
    request.predicate = equalTo(key, value);
    // Only the first hit is read, so with duplicate IDs one arbitrary object is returned.
    request.fetchLimit = 1;
    auto found = context.fetch(request);
    // A failed fetch, no hit, or an object that is not a T all give nullptr.
    if (!found || found.value().empty()) return nullptr;
    return std::dynamic_pointer_cast<T>(found.value().front());
}

template <class T>
std::vector<std::shared_ptr<T>> allMatches(store::Context& context, const char* entity, const char* key,
                                           const std::string& value) {
    store::FetchRequest request(entity);
    // A null key leaves the request without a predicate, so every object of the entity comes back.
    if (key) request.predicate = equalTo(key, value);
    std::vector<std::shared_ptr<T>> out;
    // A failed fetch gives an empty vector, and objects that are not a T are dropped.
    if (auto found = context.fetch(request))
        for (const auto& object : found.value())
            if (auto typed = std::dynamic_pointer_cast<T>(object)) out.push_back(std::move(typed));
    return out;
}

// The newer-record rule: the record wins over an object never dated, or
// dated before the record.
bool recordIsNewer(const TLSyncedObject& object, const cloud::Record& record) {
    auto local = object.modifiedDate();
    // An undated object always loses: the record wins.
    if (!local) return true;
    // A record without a modification date never wins over a dated object, and equal dates do not
    // win. For example, local 10:00 against record 10:05 gives true; 10:05 against 10:05 gives
    // false and goes to keepInStep.
    return record.modificationDate() && *local < *record.modificationDate();
}

// Bookkeeping when the record did not win: the object is in step with the
// record (equal dates) and needs no upload, unless it was changed here later
// than the record, in which case its edit must still go up.
void keepInStep(TLSyncedObject& object, const cloud::Record& record, const foundation::Data& systemFields) {
    const auto local = object.modifiedDate();
    // Both dates must exist. For example, local 10:07 against record 10:05 means the flag is left
    // alone, so the local edit is still uploaded.
    const bool editedLater = local && record.modificationDate() && *local > *record.modificationDate();
    if (!editedLater && object.sync().value_or(false)) object.setSync(false);
    // The system fields are replaced in every case, so a later upload of this object starts from
    // the record just seen.
    object.setRecordSystemFields(systemFields);
}

// Given to stub lists and clippings made only to hold a relationship, so that the entity's own
// record, dated later, wins under recordIsNewer when it arrives.
const foundation::Date kPlaceholderDate(0);

template <class T>
std::optional<cloud::FieldValue> valueOf(const std::optional<T>& v) {
    // An unset property becomes no value on the record rather than a default.
    if (!v) return std::nullopt;
    return cloud::FieldValue(*v);
}

}  // namespace

// zoneID_ goes into every record ID and reference built here. deleteClippingAssets_ is called for
// each clipping deleteObject removes.
TLSyncRecordConverter::TLSyncRecordConverter(cloud::RecordZoneID zoneID, DeleteClippingAssets deleteClippingAssets)
    : zoneID_(std::move(zoneID)), deleteClippingAssets_(std::move(deleteClippingAssets)) {}

bool TLSyncRecordConverter::isUsableRecordName(const std::string& name) { return safeRecordName(name); }

std::shared_ptr<TLSyncedObject> TLSyncRecordConverter::objectNamed(store::Context& context, const std::string& entity,
                                                                   const std::string& recordName) {
    // The lookup key comes from syncshared::identifierKey for the entity, so one call serves every
    // synced type.
    return firstMatch<TLSyncedObject>(context, entity.c_str(), syncshared::identifierKey(entity), recordName);
}

// MARK: - Applying records

void TLSyncRecordConverter::applyChangedRecord(const std::shared_ptr<store::Context>& importer,
                                               const cloud::Record& record, bool placeAssetFile) const {
    const std::string& type = record.recordType();
    TLLogDebug(TLLogContextSync, "Fetched changed %@ record with ID %@", type,
               printableName(record.recordID().recordName));
    // Dispatch on the record type. An unknown type is logged and skipped, and placeAssetFile
    // matters only for assets.
    if (type == List::kEntityName) applyListRecord(importer, record);
    else if (type == Clipping::kEntityName) applyClippingRecord(importer, record);
    else if (type == Asset::kEntityName) applyAssetRecord(importer, record, placeAssetFile);
    else TLLogWarning(TLLogContextSync, "Skipping record of unknown type %@", printableName(type));
}

std::shared_ptr<store::Context>
TLSyncRecordConverter::contextForApplying(const std::shared_ptr<store::Context>& importer, const cloud::Record& record,
                                          const char* recordType) {
    // A type mismatch returns nullptr silently, an unusable name with a warning, and a null
    // importer silently. Callers return on nullptr.
    if (record.recordType() != recordType) return nullptr;
    const std::string& name = record.recordID().recordName;
    if (!safeRecordName(name)) {
        TLLogWarning(TLLogContextSync, "Skipping %@ record with unusable ID %@", record.recordType(),
                     printableName(name));
        return nullptr;
    }
    if (!importer) return nullptr;
    TLLogInfo(TLLogContextSync, "Saving %@ record with ID %@ to local store", record.recordType(), name);
    return importer;
}

void TLSyncRecordConverter::applyListRecord(const std::shared_ptr<store::Context>& importContext,
                                            const cloud::Record& record) const {
    auto importer = contextForApplying(importContext, record, List::kEntityName);
    if (!importer) return;
    const std::string& name = record.recordID().recordName;
    // Encoded once, outside the block, and reused by both the update and the insert branch.
    const foundation::Data systemFields = record.encodeSystemFields();
    const auto listName = stringField(record, "name");
    // The lambda captures locals by reference, which relies on the call waiting until the block
    // has run.
    importer->performBlockAndWait([&] {
        auto list = firstMatch<List>(*importer, List::kEntityName, "listID", name);
        if (list) {
            if (recordIsNewer(*list, record)) {
                TLLogDebug(TLLogContextSync, "Update %@ object with ID %@ on local store", record.recordType(), name);
                list->setListID(name);
                // The record's name replaces the local one even when the record has none.
                list->setName(listName);
                list->setModifiedDate(record.modificationDate());
                // Clearing the flag keeps the server's version from being uploaded straight back.
                if (list->sync().value_or(false)) list->setSync(false);
                list->setRecordSystemFields(systemFields);
            } else {
                TLLogDebug(TLLogContextSync, "%@ object with ID %@ is already in sync", record.recordType(), name);
                keepInStep(*list, record, systemFields);
            }
            return;
        }
        TLLogDebug(TLLogContextSync, "Insert %@ object with ID %@ to local store", record.recordType(), name);
        list = std::dynamic_pointer_cast<List>(importer->insertNewObject(List::kEntityName));
        list->setListID(name);
        list->setName(listName);
        list->setModifiedDate(record.modificationDate());
        // An object inserted from a record starts as already synced.
        list->setSync(false);
        list->setRecordSystemFields(systemFields);
    });
}

void TLSyncRecordConverter::applyClippingRecord(const std::shared_ptr<store::Context>& importContext,
                                                const cloud::Record& record) const {
    auto importer = contextForApplying(importContext, record, Clipping::kEntityName);
    if (!importer) return;
    const std::string& name = record.recordID().recordName;
    const foundation::Data systemFields = record.encodeSystemFields();

    // The "list" field: a reference names the list; any other value is read as no list.
    std::optional<std::string> listName;
    if (auto value = record.objectForKey("list")) {
        const auto* reference = std::get_if<cloud::Reference>(&*value);
        // A reference whose name fails the check is handled like a non-reference: logged, and the
        // clipping gets no list.
        if (reference && safeRecordName(reference->recordID.recordName)) listName = reference->recordID.recordName;
        else
            TLLogWarning(TLLogContextSync, "Ignoring field \"list\" of Clipping record %@: not a usable reference",
                         name);
    }

    importer->performBlockAndWait([&] {
        auto clipping = firstMatch<Clipping>(*importer, Clipping::kEntityName, "clippingID", name);
        if (clipping) {
            // A record that does not win changes no content field; only the sync flag and system
            // fields are handled.
            if (!recordIsNewer(*clipping, record)) {
                TLLogDebug(TLLogContextSync, "%@ object with ID %@ is already in sync", record.recordType(), name);
                keepInStep(*clipping, record, systemFields);
                return;
            }
            TLLogDebug(TLLogContextSync, "Update %@ object with ID %@ on local store", record.recordType(), name);
        } else {
            TLLogDebug(TLLogContextSync, "Insert %@ object with ID %@ to local store", record.recordType(), name);
            clipping = std::dynamic_pointer_cast<Clipping>(importer->insertNewObject(Clipping::kEntityName));
        }
        // Update and insert share these writes, so an existing clipping gets every field from the
        // record.
        clipping->setClippingID(name);
        clipping->setModifiedDate(record.modificationDate());
        auto addDate = dateField(record, "addDate");
        // Without an addDate field, the record's creation date is used.
        clipping->setAddDate(addDate ? addDate : record.creationDate());
        auto tavloDate = dateField(record, "tavloDate");
        // tavloDate falls back to a saveDate field, then to the current server date.
        if (!tavloDate) tavloDate = dateField(record, "saveDate");
        clipping->setTavloDate(tavloDate ? *tavloDate : NSDateCloudKit::currentServerDate());
        // Each optional field is copied as read, so a field the record lacks clears the local
        // value.
        clipping->setPasteboardIndex(integerField(record, "pasteboardIndex"));
        clipping->setIndex(integerField(record, "index"));
        clipping->setItems(integerField(record, "items"));
        clipping->setText(stringField(record, "text"));
        clipping->setUrl(stringField(record, "url"));
        clipping->setUrlName(stringField(record, "urlName"));
        clipping->setImage(stringField(record, "image"));
        clipping->setColor(integerField(record, "color"));
        clipping->setDeviceName(stringField(record, "deviceName"));
        clipping->setTavloStyle(integerField(record, "tavloStyle"));
        clipping->setTavloTemplate(stringField(record, "tavloTemplate"));
        clipping->setUrlSource(stringField(record, "urlSource"));
        clipping->setSync(false);
        clipping->setRecordSystemFields(systemFields);

        if (!listName) {
            // A clipping whose record names no usable list is detached from any list it had.
            if (clipping->list()) clipping->setList(nullptr);
            return;
        }
        auto current = clipping->list();
        // Already linked to the named list: nothing more to do.
        if (current && current->listID() == listName) return;
        auto list = firstMatch<List>(*importer, List::kEntityName, "listID", *listName);
        if (list) {
            TLLogDebug(TLLogContextSync, "Add relationship Clipping (%@) > List (%@)", name, *listName);
        } else {
            TLLogDebug(TLLogContextSync, "Add relationship Clipping (%@) > List (%@) by inserting new list object",
                       name, *listName);
            // A missing list is made as a stub with an empty name and the placeholder date, so the
            // List record updates it when applied.
            list = std::dynamic_pointer_cast<List>(importer->insertNewObject(List::kEntityName));
            list->setName(std::string());
            list->setModifiedDate(kPlaceholderDate);
            list->setListID(*listName);
        }
        clipping->setList(list);
    });
}

// False only when a name or path is unusable, which makes applyAssetRecord skip the record. A
// record without a file still gives true, so its store object is saved without a file.
bool TLSyncRecordConverter::placeAssetFile(const cloud::Record& record) {
    const std::string& name = record.recordID().recordName;
    const auto clippingID = stringField(record, "clippingID");
    const auto filename = stringField(record, "filename");
    // Every path comes from the checked helpers: a record naming anything
    // outside its clipping's folder is not applied at all.
    const auto folder = NSFileManagerExtras::URLForClippingAssetsWithID(clippingID);
    const auto target = filename ? NSFileManagerExtras::URLForAssetFile(clippingID, *filename) : std::nullopt;
    if (!safeRecordName(name) || !folder || !target) {
        TLLogWarning(TLLogContextSync, "Skipping Asset record %@: unusable clipping ID or file name",
                     printableName(name));
        return false;
    }
    if (auto value = record.objectForKey("data")) {
        // Only a cloud::Asset value with a non-empty local file URL is copied.
        if (const auto* asset = std::get_if<cloud::Asset>(&*value); asset && !asset->fileURL.empty()) {
            std::error_code ec;
            const fs::path dir = folder->filePath();
            // symlink_status does not follow a link, so anything at the folder path that is not a
            // real directory is removed and the folder made again. Errors go to ec instead of
            // throwing.
            if (!fs::is_directory(fs::symlink_status(dir, ec))) {
                fs::remove(dir, ec);
                fs::create_directories(dir, ec);
                fs::permissions(dir, fs::perms::owner_all, ec);  // the clipping's files: the user's alone
            }
            const fs::path file = target->filePath();
            // Whatever already sits at the file path, a link included, is removed before the copy
            // writes a fresh file.
            if (fs::exists(fs::symlink_status(file, ec))) fs::remove_all(file, ec);
            TLLogDebug(TLLogContextSync, "Save asset file to %@", file.string());
            fs::copy_file(asset->fileURL, file, ec);
            return true;
        }
    }
    TLLogWarning(TLLogContextSync, "Asset record %@ came without its file", name);
    return true;
}

void TLSyncRecordConverter::applyAssetRecord(const std::shared_ptr<store::Context>& importContext,
                                             const cloud::Record& record, bool placeFile) const {
    // Any other type is dropped without a log line.
    if (record.recordType() != Asset::kEntityName) return;
    const std::string& name = record.recordID().recordName;
    TLLogInfo(TLLogContextSync, "Saving %@ record with ID %@ to local store", record.recordType(), printableName(name));
    // With placeFile false, only the store is updated.
    if (placeFile && !placeAssetFile(record)) return;
    const auto clippingID = stringField(record, "clippingID");
    const auto filename = stringField(record, "filename");
    // The names are checked again here because placeAssetFile's checks do not run when placeFile
    // is false.
    if (!safeRecordName(name) || !filename || !NSFileManagerExtras::URLForAssetFile(clippingID, *filename)) return;
    auto importer = importContext;
    if (!importer) return;

    const foundation::Data systemFields = record.encodeSystemFields();
    importer->performBlockAndWait([&] {
        auto asset = firstMatch<Asset>(*importer, Asset::kEntityName, "assetID", name);
        if (!asset) {
            TLLogDebug(TLLogContextSync, "Insert %@ object with ID %@ to local store", record.recordType(), name);
            // A new asset goes through the same date rule as an existing one. If it has no
            // modified date, recordIsNewer gives true and its fields are filled.
            asset = std::dynamic_pointer_cast<Asset>(importer->insertNewObject(Asset::kEntityName));
        }
        if (recordIsNewer(*asset, record)) {
            TLLogDebug(TLLogContextSync, "Update %@ object with ID %@ on local store", record.recordType(), name);
            asset->setAssetID(name);
            asset->setFilename(filename);
            asset->setModifiedDate(record.modificationDate());
            asset->setSync(false);
            asset->setRecordSystemFields(systemFields);
        } else {
            TLLogDebug(TLLogContextSync, "%@ object with ID %@ is already in sync", record.recordType(), name);
            keepInStep(*asset, record, systemFields);
        }
        // An asset already attached to a clipping keeps it, even if the record names another
        // clippingID.
        if (asset->clipping()) return;
        auto clipping = firstMatch<Clipping>(*importer, Clipping::kEntityName, "clippingID", *clippingID);
        if (clipping) {
            TLLogDebug(TLLogContextSync, "Add relationship Asset (%@) > Clipping (%@)", name, *clippingID);
        } else {
            TLLogDebug(TLLogContextSync, "Add relationship Asset (%@) > Clipping (%@) by inserting new clipping object",
                       name, *clippingID);
            // The stub clipping gets the placeholder tavloDate and sync false, so its own record,
            // once applied, fills it in.
            clipping = std::dynamic_pointer_cast<Clipping>(importer->insertNewObject(Clipping::kEntityName));
            clipping->setClippingID(*clippingID);
            clipping->setSync(false);
            clipping->setTavloDate(kPlaceholderDate);
        }
        asset->setClipping(clipping);
    });
}


// MARK: - Deletions

void TLSyncRecordConverter::deleteObject(const std::shared_ptr<store::Context>& importContext,
                                         const std::string& recordName) const {
    TLLogInfo(TLLogContextSync, "Deleting object with ID %@ from local store", printableName(recordName));
    if (!importContext || !safeRecordName(recordName)) return;
    auto& importer = *importContext;
    // The entity comes from the name. A name with the "F-" or List::kIDPrefix prefix is a list; a
    // Clipping::kIDPrefix name without a '.' is a clipping; one with a '.' is an asset. Any other
    // name deletes nothing.
    const bool isList = recordName.starts_with("F-") || recordName.starts_with(List::kIDPrefix);
    const bool isClippingOrAsset = recordName.starts_with(Clipping::kIDPrefix);
    const bool hasPoint = recordName.find('.') != std::string::npos;
    if (isList) {
        // Every object with the ID is deleted, duplicates included.
        for (const auto& list : allMatches<List>(importer, List::kEntityName, "listID", recordName))
            importer.deleteObject(list);
    } else if (isClippingOrAsset && !hasPoint) {
        for (const auto& clipping : allMatches<Clipping>(importer, Clipping::kEntityName, "clippingID", recordName)) {
            // The clipping's asset files are handed to the callback before the object goes.
            if (auto clippingID = clipping->clippingID()) deleteClippingAssets_(*clippingID);
            importer.deleteObject(clipping);
        }
    } else if (isClippingOrAsset) {
        for (const auto& asset : allMatches<Asset>(importer, Asset::kEntityName, "assetID", recordName)) {
            auto clipping = asset->clipping();
            auto filename = asset->filename();
            if (clipping && filename)
                if (auto file = NSFileManagerExtras::URLForAssetFile(clipping->clippingID(), *filename)) {
                    std::error_code ec;
                    // remove on a link takes the link itself, not its target.
                    if (fs::exists(fs::symlink_status(file->filePath(), ec))) fs::remove(file->filePath(), ec);
                }
            importer.deleteObject(asset);
        }
    }
}

// MARK: - Record builders

cloud::Record TLSyncRecordConverter::newRecordForList(const List& list) const {
    const std::string name = list.listID().value_or("");
    TLLogInfo(TLLogContextSync, "Create new List record with ID %@", name);
    // The object's ID becomes the record name in zoneID_; the fields are written by the matching
    // update method.
    cloud::Record record(List::kEntityName, cloud::RecordID{name, zoneID_});
    return updatedRecordForList(record, list);
}

cloud::Record TLSyncRecordConverter::newRecordForClipping(const Clipping& clipping) const {
    const std::string name = clipping.clippingID().value_or("");
    TLLogInfo(TLLogContextSync, "Create new Clipping record with ID %@", name);
    cloud::Record record(Clipping::kEntityName, cloud::RecordID{name, zoneID_});
    return updatedRecordForClipping(record, clipping);
}

cloud::Record TLSyncRecordConverter::newRecordForAsset(const Asset& asset) const {
    const std::string name = asset.assetID().value_or("");
    TLLogInfo(TLLogContextSync, "Create new Asset record with ID %@", name);
    cloud::Record record(Asset::kEntityName, cloud::RecordID{name, zoneID_});
    return updatedRecordForAsset(record, asset);
}

cloud::Record& TLSyncRecordConverter::updatedRecordForList(cloud::Record& record, const List& list) const {
    TLLogInfo(TLLogContextSync, "Update List record with ID %@", list.listID().value_or(""));
    // A list record carries only its name.
    record.setObject("name", valueOf(list.name()));
    return record;
}

cloud::Record& TLSyncRecordConverter::updatedRecordForClipping(cloud::Record& record, const Clipping& clipping) const {
    TLLogInfo(TLLogContextSync, "Update Clipping record with ID %@", clipping.clippingID().value_or(""));
    // Every property is written, so clearing one here clears it on the record.
    record.setObject("addDate", valueOf(clipping.addDate()));
    record.setObject("tavloDate", valueOf(clipping.tavloDate()));
    record.setObject("index", valueOf(clipping.index()));
    record.setObject("items", valueOf(clipping.items()));
    record.setObject("text", valueOf(clipping.text()));
    record.setObject("url", valueOf(clipping.url()));
    record.setObject("urlName", valueOf(clipping.urlName()));
    record.setObject("image", valueOf(clipping.image()));
    record.setObject("color", valueOf(clipping.color()));
    record.setObject("deviceName", valueOf(clipping.deviceName()));
    record.setObject("pasteboardIndex", valueOf(clipping.pasteboardIndex()));
    record.setObject("urlSource", valueOf(clipping.urlSource()));
    record.setObject("tavloStyle", valueOf(clipping.tavloStyle()));
    record.setObject("tavloTemplate", valueOf(clipping.tavloTemplate()));
    auto list = clipping.list();
    auto listID = list ? list->listID() : std::nullopt;
    // The list reference carries None, while an asset's clipping reference carries DeleteSelf. In
    // CloudKit's sense, an asset record goes with its clipping's record, but a clipping record
    // outlives its list's.
    if (listID) record.setObject("list", cloud::Reference{cloud::RecordID{*listID, zoneID_}, cloud::Reference::None});
    else record.setObject("list", std::nullopt);
    return record;
}

cloud::Record& TLSyncRecordConverter::updatedRecordForAsset(cloud::Record& record, const Asset& asset) const {
    TLLogInfo(TLLogContextSync, "Update Asset record with ID %@", asset.assetID().value_or(""));
    auto clipping = asset.clipping();
    auto clippingID = clipping ? clipping->clippingID() : std::nullopt;
    auto filename = asset.filename();
    if (clippingID && filename)
        if (auto file = NSFileManagerExtras::URLForAssetFile(clippingID, *filename)) {
            std::error_code ec;
            // When the file is missing, "data" is not written at all, so an existing record keeps
            // whatever it held there.
            if (fs::exists(file->filePath(), ec)) record.setObject("data", cloud::Asset{file->filePath()});
        }
    record.setObject("filename", valueOf(filename));
    record.setObject("clippingID", valueOf(clippingID));
    if (clippingID)
        record.setObject("clipping",
                         cloud::Reference{cloud::RecordID{*clippingID, zoneID_}, cloud::Reference::DeleteSelf});
    else record.setObject("clipping", std::nullopt);
    return record;
}

bool TLSyncRecordConverter::putObjectValues(cloud::Record& record, const TLSyncedObject& object) const {
    // Both the object's class and the record's type must agree. On a mismatch it returns false and
    // leaves the record untouched.
    if (const auto* list = dynamic_cast<const List*>(&object); list && record.recordType() == List::kEntityName)
        updatedRecordForList(record, *list);
    else if (const auto* clipping = dynamic_cast<const Clipping*>(&object);
             clipping && record.recordType() == Clipping::kEntityName)
        updatedRecordForClipping(record, *clipping);
    else if (const auto* asset = dynamic_cast<const Asset*>(&object);
             asset && record.recordType() == Asset::kEntityName)
        updatedRecordForAsset(record, *asset);
    else return false;
    return true;
}

std::optional<cloud::Record> TLSyncRecordConverter::newRecordForObject(const TLSyncedObject& object) const {
    if (const auto* list = dynamic_cast<const List*>(&object)) return newRecordForList(*list);
    if (const auto* clipping = dynamic_cast<const Clipping*>(&object)) return newRecordForClipping(*clipping);
    if (const auto* asset = dynamic_cast<const Asset*>(&object)) return newRecordForAsset(*asset);
    // An object of any other class gives no record.
    return std::nullopt;
}
