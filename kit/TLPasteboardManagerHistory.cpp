// The pasteboard manager's removals: one clipping, an asset folder, a list, and
// the trim of the history to the user's limit with its pass over duplicates.

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kit/NSFileManagerExtras.h"
#include "kit/TLAccountHistoryLimit.h"
#include "kit/TLCloudKitSyncManager.h"
#include "kit/TLPasteboardManager.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "logging/TLLog.h"
#include "platform/foundation/UserDefaults.h"

namespace {

std::vector<std::shared_ptr<Clipping>> clippingsOf(foundation::Result<store::Context::Objects> found) {
    std::vector<std::shared_ptr<Clipping>> out;
    if (!found) return out;
    out.reserve(found.value().size());
    for (auto& object : found.value())
        if (auto clipping = std::dynamic_pointer_cast<Clipping>(object)) out.push_back(std::move(clipping));
    return out;
}

// Deletes every clipping but the newest of each identifier that several
// share (two devices that saved one clipping at once); the folder of the
// shared identifier stays with the survivor. True when it deleted and saved.
// On the context's own queue.
bool deleteDuplicateClippings(store::Context& context) {
    // Nearly always no identifier is shared: then the distinct identifiers
    // (counted over the identifier index, no row read out) are as many as the
    // clippings that have one, and the pass ends there.
    if (auto named = store::Predicate::withFormat("clippingID != NULL")) {
        store::FetchRequest all(Clipping::kEntityName);
        all.predicate = named.value();
        store::FetchRequest distinct = all;
        distinct.propertiesToFetch = {"clippingID"};
        distinct.returnsDistinctResults = true;
        auto total = context.count(all);
        auto identifiers = context.count(distinct);
        if (total && identifiers && total.value() == identifiers.value()) return false;
    }
    // One pass over the identifiers counts them all: a count per identifier
    // would cost a query for each clipping.
    store::FetchRequest request(Clipping::kEntityName);
    request.propertiesToFetch = {"clippingID"};
    auto rows = context.fetchDictionaries(request);
    if (!rows) return false;
    std::unordered_map<std::string, int64_t> counts;
    std::vector<std::string> shared;
    counts.reserve(rows.value().size());
    for (const auto& row : rows.value()) {
        auto it = row.find("clippingID");
        // A clipping without identifier is nobody's duplicate.
        if (it == row.end() || it->second.kind() != store::Value::Kind::String) continue;
        if (++counts[it->second.string()] == 2) shared.push_back(it->second.string());
    }
    for (const std::string& clippingID : shared) {
        TLLogInfo(TLLogContextPasteboard, "Duplicate clipping with ID %@ found. (%@ total). Deleting.", clippingID,
                  counts[clippingID]);
        store::FetchRequest same(Clipping::kEntityName);
        auto predicate = store::Predicate::withFormat("clippingID == %@", clippingID);
        if (!predicate) continue;
        same.predicate = predicate.value();
        same.sortDescriptors = {{"tavloDate", false}};
        auto clippings = clippingsOf(context.fetch(same));
        for (size_t i = 1; i < clippings.size(); ++i) context.deleteObject(clippings[i]);
    }
    return context.hasChanges() && context.save().ok();
}

void removeAssetsFolder(const std::string& clippingID) {
    TLLogInfo(TLLogContextPasteboard, "Deleting assets for clipping with ID: %@", clippingID);
    // Only a well-formed identifier names a folder: an identifier from a sync
    // record never reaches outside the assets folder.
    auto folder = NSFileManagerExtras::URLForClippingAssetsWithID(clippingID);
    if (!folder) return;
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(folder->filePath(), error))) return;
    if (std::filesystem::remove_all(folder->filePath(), error); error)
        TLLogError(TLLogContextPasteboard, "Error deleting assets at %@: %@", folder->filePath().string(),
                   error.message());
}

// The folders of deleted clippings, removed only once the deletion is saved:
// a failed save keeps the clippings, and with them the files they show.
class FoldersAfterSave {
public:
    void add(const std::shared_ptr<Clipping>& clipping) {
        if (auto clippingID = clipping->clippingID()) ids_.push_back(*clippingID);
    }
    // Removes the folders when the save succeeded, else logs its failure.
    bool settle(const foundation::Result<void>& saved) const {
        if (!saved) {
            TLLogError(TLLogContextSync, "Error saving changes to local store: %@", saved.error().description());
            return false;
        }
        for (const auto& clippingID : ids_) removeAssetsFolder(clippingID);
        return true;
    }

private:
    std::vector<std::string> ids_;
};

void deleteClippingLater(const std::shared_ptr<Clipping>& clipping, FoldersAfterSave& folders) {
    TLLogInfo(TLLogContextPasteboard, "Deleting clipping with ID: %@", clipping->clippingID());
    folders.add(clipping);
    clipping->managedObjectContext()->deleteObject(clipping);
}

// A clipping made for an asset that arrived from another device before its
// clipping: it has neither a change date nor a record yet. Deleting it would
// send the deletion of the real clipping to every device; its record fills it.
bool isSyncPlaceholder(const Clipping& clipping) { return !clipping.modifiedDate() && !clipping.recordSystemFields(); }

// A clipping the trim chose, with what made it go, so the context that deletes
// it can tell whether it still should.
struct Trimmed {
    store::ObjectID id;
    // Past the limit: its date then; a copy-back since makes it new again.
    std::optional<foundation::Date> tavloDate;
    bool empty = false;
};

bool hasNothingToShow(const Clipping& clipping) { return !clipping.text() && !clipping.url() && !clipping.image(); }

// Chooses the clippings past the newest `limit` that are in no list, and the
// clippings with nothing to show; on the context's own queue. The history's
// size is counted first, from the store's index: a capture under the limit
// costs no fetch nor sort of the history.
std::vector<Trimmed> chooseTrimmed(store::Context& context, int64_t limit) {
    std::vector<Trimmed> chosen;
    store::FetchRequest all(Clipping::kEntityName);
    all.includesPendingChanges = false;
    auto total = context.count(all);
    const int64_t over = total ? std::max<int64_t>(total.value() - limit, 0) : 0;
    // The newest `limit` clippings stay whatever they are; of the older
    // ones, those in a list stay too.
    if (over > 0) {
        store::FetchRequest older = all;
        older.sortDescriptors = {{"tavloDate", false}};
        older.fetchOffset = limit;
        for (const auto& clipping : clippingsOf(context.fetch(older)))
            if (!clipping->list() && !isSyncPlaceholder(*clipping))
                chosen.push_back({clipping->objectID(), clipping->tavloDate(), false});
    }
    const auto deleted = static_cast<int64_t>(chosen.size());
    TLLogInfo(TLLogContextPasteboard, "Tavlo history is %@ over the limit", over);
    TLLogInfo(TLLogContextPasteboard, "%@ clipping%@ will be deleted", deleted, deleted < 2 ? "" : "s");

    // A clipping with nothing to show has no reason to stay, in a list or not,
    // unless it waits for its record from another device.
    store::FetchRequest empty(Clipping::kEntityName);
    if (auto predicate = store::Predicate::withFormat("text == NULL AND url == NULL AND image == NULL AND "
                                                      "(modifiedDate != NULL OR recordSystemFields != NULL)")) {
        empty.predicate = predicate.value();
        for (const auto& clipping : clippingsOf(context.fetch(empty)))
            chosen.push_back({clipping->objectID(), std::nullopt, true});
    }
    return chosen;
}

// With sync on, the record names of what the context is to delete (the
// clippings and the assets that go with them): a launch's trim may come
// before the sync engine watches the main context's saves, so the trim lists
// its deletions itself, and they reach the account with the engine's next
// upload instead of leaving it holding what this device trimmed.
std::vector<std::string> deletionsForAccount(store::Context& context) {
    if (!TLSettings()->boolForKey(TLUserDefaultsSyncEnabled)) return {};
    context.processPendingChanges();
    return TLCloudKitSyncManager::deletedRecordNames(context);
}

// Deletes the chosen clippings that still qualify in the context, and saves
// it with save; on the context's own queue.
using SaveContext = std::function<foundation::Result<void>(store::Context&)>;
void deleteTrimmed(store::Context& context, const std::vector<Trimmed>& chosen, const SaveContext& save) {
    FoldersAfterSave folders;
    int64_t deleted = 0;
    for (const auto& one : chosen) {
        auto found = context.existingObjectWithID(one.id);
        auto clipping = found ? std::dynamic_pointer_cast<Clipping>(found.value()) : nullptr;
        if (!clipping || clipping->isDeleted() || isSyncPlaceholder(*clipping)) continue;
        if (one.empty ? !hasNothingToShow(*clipping) : (clipping->list() || clipping->tavloDate() != one.tavloDate))
            continue;
        deleteClippingLater(clipping, folders);
        ++deleted;
    }
    if (!deleted) return;
    TLLogInfo(TLLogContextPasteboard, "%@ clipping%@ deleted by the trim", deleted, deleted < 2 ? "" : "s");
    // Listed before the save, as the engine's own observer lists them: an
    // upload the save starts may end before this returns.
    TLCloudKitSyncManager::recordLocalDeletions(deletionsForAccount(context));
    folders.settle(save(context));
}

// Saves a person's deletions in context with save, and with sync on lists
// them for the account once saved: in the moments after a launch no engine
// watches the saves yet, and a deletion left unlisted would stay in the
// account and come back. An engine that does watch lists them too (the list
// takes each name once). Answers whether the save succeeded.
bool saveDeletions(store::Context& context, const std::function<foundation::Result<void>()>& save,
                   const FoldersAfterSave& folders) {
    const auto names = deletionsForAccount(context);
    const bool saved = folders.settle(save());
    if (saved) TLCloudKitSyncManager::recordLocalDeletions(names);
    return saved;
}

}  // namespace

void TLPasteboardManager::deleteClipping(const std::shared_ptr<Clipping>& clipping) {
    if (!clipping) return;
    store::Context* context = clipping->managedObjectContext();
    if (!context) return;  // already deleted and saved
    context->performBlockAndWait([&] {
        FoldersAfterSave folders;
        deleteClippingLater(clipping, folders);
        saveDeletions(
            *context, [&] { return saveClippingContext(*context); }, folders);
    });
}

void TLPasteboardManager::deleteAssetsForClippingWithID(const std::string& clippingID) {
    removeAssetsFolder(clippingID);
}

void TLPasteboardManager::deleteList(const std::shared_ptr<List>& list) {
    if (!list || !context_) return;
    TLLogInfo(TLLogContextPasteboard, "Deleting list with ID: %@", list->listID());
    context_->performBlockAndWait([&] {
        // The members' folders go with the list; the clippings stay, out of any list.
        FoldersAfterSave folders;
        for (const auto& clipping : list->clippings()) folders.add(clipping);
        context_->deleteObject(list);
        if (context_->hasChanges())
            saveDeletions(
                *context_, [&] { return saveClippingContext(*context_); }, folders);
    });
}

bool TLPasteboardManager::deleteClippings(const std::vector<std::shared_ptr<Clipping>>& clippings,
                                          const std::shared_ptr<List>& list, foundation::Error* failure) {
    store::Context* context = list ? list->managedObjectContext() : nullptr;
    for (size_t i = 0; !context && i < clippings.size(); ++i)
        if (clippings[i]) context = clippings[i]->managedObjectContext();
    if (!context) return false;  // nothing stored to delete
    bool saved = false;
    context->performBlockAndWait([&] {
        // What was already pending stays pending whatever the save does.
        std::unordered_set<const store::ManagedObject*> pending;
        for (const auto* set : {&context->deletedObjects(), &context->updatedObjects()})
            for (const auto& object : *set) pending.insert(object.get());
        FoldersAfterSave folders;
        for (const auto& clipping : clippings)
            if (clipping && clipping->managedObjectContext() == context && !clipping->isDeleted())
                deleteClippingLater(clipping, folders);
        if (list && !list->isDeleted()) {
            TLLogInfo(TLLogContextPasteboard, "Deleting list with ID: %@", list->listID());
            context->deleteObject(list);
        }
        saved = saveDeletions(
            *context,
            [&] {
                auto result = saveClippingContext(*context);
                if (!result && failure) *failure = result.error();
                return result;
            },
            folders);
        if (saved) return;
        // The objects this call deleted, and those the delete rules deleted or
        // changed, go back to what the store holds.
        store::Context::Objects undone;
        for (const auto* set : {&context->deletedObjects(), &context->updatedObjects()})
            for (const auto& object : *set)
                if (!pending.count(object.get())) undone.push_back(object);
        for (const auto& object : undone) context->refreshObject(object, false);
    });
    return saved;
}

foundation::Result<void> TLPasteboardManager::saveClippingContext(store::Context& context) {
    return &context == context_.get() ? saveContext_(context) : context.save();
}

void TLPasteboardManager::trimClipboardHistory() {
    auto suite = TLSettings();
    if (suite->boolForKey(TLUserDefaultsClipboardSizeFollowsHistory)) {
        followHistoryWithLimit();
        removeDuplicateClippings();
        return;
    }
    const int64_t limit = TLAccountHistoryLimit::inForce(suite->integerForKey(TLUserDefaultsClipboardSize));
    // Just switched on, this device's limit may be far below the account's,
    // and the trim's deletions would reach every device.
    const bool held = TLAccountHistoryLimit::holdsTrim();
    if (held) {
        TLLogInfo(TLLogContextPasteboard, "No trim until the account's history limit has been read");
    } else {
        TLLogInfo(TLLogContextPasteboard, "Trim Tavlo history to limit %@", limit);
    }
    if (!held && limit > 0 && context_) {
        // The trim chooses where the store is written, off the main queue,
        // when the main context has a parent, and deletes in the main
        // context: every deletion of the history passes the main context's
        // save, which the sync engine watches to send deletions to the server.
        std::shared_ptr<store::Context> parent = context_->parentContext();
        if (!parent) {
            context_->performBlockAndWait(
                [&] { deleteTrimmed(*context_, chooseTrimmed(*context_, limit), saveContext_); });
        } else {
            std::weak_ptr<store::Context> weakMain = context_;
            parent->performBlock([parent, limit, weakMain, save = saveContext_] {
                auto chosen = chooseTrimmed(*parent, limit);
                if (chosen.empty()) return;
                dispatch::Queue::main()->async([weakMain, save, chosen = std::move(chosen)] {
                    if (auto main = weakMain.lock())
                        main->performBlockAndWait([&] { deleteTrimmed(*main, chosen, save); });
                });
            });
        }
    }
    removeDuplicateClippings();
}

int64_t TLPasteboardManager::clippingsHeld(store::Context& context) {
    int64_t held = 0;
    context.performBlockAndWait([&] {
        if (auto count = context.count(store::FetchRequest(Clipping::kEntityName))) held = count.value();
    });
    return held;
}

void TLPasteboardManager::followHistoryWithLimit() {
    if (!context_) return;
    const int64_t held = clippingsHeld(*context_);
    auto suite = TLSettings();
    const int64_t limit = suite->integerForKey(TLUserDefaultsClipboardSize);
    if (held <= limit) return;
    // No person chose this limit: the history found without settings stays
    // whole, and the General pane shows how far the limit has come.
    TLLogInfo(TLLogContextPasteboard, "History limit %@ follows the clippings held until one is chosen", held);
    suite->setInteger(held, TLUserDefaultsClipboardSize);
    suite->synchronize();
    // The window shows as many rows as the limit: it fetches again.
    foundation::NotificationCenter::defaultCenter().post(
        foundation::Notification{TLUserDefaultsClipboardSize, nullptr, foundation::PlistValue(held), {}});
}

void TLPasteboardManager::removeDuplicateClippings() {
    if (!context_) return;
    // The pass reads every identifier: it runs where the store is written,
    // off the main queue, when the main context has a parent. Its deletions
    // never go to the server: the survivor keeps the identifier, which is
    // also the name of the one record they all share.
    std::shared_ptr<store::Context> target = context_->parentContext() ? context_->parentContext() : context_;
    auto pass = [target] {
        if (!deleteDuplicateClippings(*target)) return;
        auto announce = [] {
            foundation::NotificationCenter::defaultCenter().post(TLRemovedDuplicateClippingNotification);
        };
        if (dispatch::Queue::main()->isCurrent()) announce();
        else dispatch::Queue::main()->async(announce);
    };
    if (target->concurrencyType() == store::ConcurrencyType::PrivateQueue) target->performBlock(pass);
    else dispatch::Queue::main()->async(pass);
}
