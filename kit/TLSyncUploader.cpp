// The upload pass, and the modify operation with its split, retry and re-save.

#include "TLSyncUploader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unordered_map>

#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/TLCloudKitSyncManagerShared.h"
#include "kit/TLSyncRecordConverter.h"
#include "logging/TLLog.h"
#include "platform/cloud/Configuration.h"
#include "platform/cloud/DatabaseOperation.h"
#include "platform/cloud/FetchRecordsOperation.h"
#include "platform/cloud/ModifyRecordsOperation.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/store/Context.h"
#include "platform/store/Predicate.h"

using syncshared::postNotification;
using syncshared::postStatus;
using syncshared::printableName;
using syncshared::recordNameOf;
using syncshared::settings;

// One modify's arguments, carried through its split, retries and re-saves.
struct TLSyncUploader::Batch {
    std::vector<cloud::Record> records;
    // Shared by every part a batch is split into and by its continuation:
    // a first upload names tens of thousands of objects.
    std::shared_ptr<const ObjectsByName> objects = std::make_shared<const ObjectsByName>();
    std::shared_ptr<store::Context> context;
    UploadCompletion completion;
    // Sent by a reconcile: its failures never start another reconcile.
    bool fromReconcile = false;
    // Re-save rounds already behind this batch.
    int round = 0;
};

// What one operation's saved records give back to their objects: the
// server's system fields and date, gathered as the records come back and put
// in with the context's save.
struct TLSyncUploader::WriteBacks {
    struct Item {
        std::shared_ptr<TLSyncedObject> object;
        foundation::Data fields;
        std::optional<foundation::Date> date;
        // The record as sent: whether the object still holds its values.
        std::optional<cloud::Record> sent;
    };
    std::mutex mutex;
    std::vector<Item> items;
    // Where each record sent sits in the batch, found once per part rather
    // than by a walk of the part for every record saved.
    std::unordered_map<std::string, size_t> sentAt;
};

// An upload pass under way on the main queue: the records built so far.
struct TLSyncUploader::UploadPass {
    UploadCompletion completion;
    size_t entity = 0;
    bool fetched = false;
    std::vector<std::shared_ptr<store::ManagedObject>> objects;
    size_t next = 0;
    std::vector<cloud::Record> records;
    TLSyncUploader::ObjectsByName byName;
    // Passes asked for while this one was under way: one pass serves them
    // all when it ends.
    std::vector<TLSyncUploader::UploadCompletion> followers;
    // Its first completion ends its turn (a retry completes it again later).
    std::atomic<bool> ended{false};
};

namespace {

// No main-queue turn of a pass builds records for longer than this.
constexpr auto kSliceBudget = std::chrono::milliseconds(40);
constexpr const char* kUploadEntities[] = {List::kEntityName, Clipping::kEntityName, Asset::kEntityName};
// How long after a reconcile started by an upload error the next one may start.
constexpr const char* kErrorReconcileIntervalKey = "ErrorReconcileInterval";
constexpr double kDefaultErrorReconcileInterval = 600;

// One completion answering for the passes that one pass serves.
TLSyncUploader::UploadCompletion allOf(std::vector<TLSyncUploader::UploadCompletion> completions) {
    auto all = std::make_shared<std::vector<TLSyncUploader::UploadCompletion>>(std::move(completions));
    return [all](bool ended, const std::optional<cloud::Error>& error) {
        for (const auto& completion : *all)
            if (completion) completion(ended, error);
    };
}

std::string recordTypeFor(const std::vector<cloud::Record>& records, const cloud::RecordID& id) {
    for (const auto& record : records)
        if (record.recordID() == id) return record.recordType();
    return "unknown";
}

}  // namespace

TLSyncUploader::TLSyncUploader(Host& host, const TLSyncRecordConverter& converter)
    : host_(host), converter_(converter) {}

TLSyncUploader::~TLSyncUploader() = default;

std::weak_ptr<TLSyncUploader> TLSyncUploader::weakSelf() {
    // Shares the engine's ownership: a block that locks it keeps the engine,
    // and this uploader with it, for as long as it runs.
    if (auto engine = host_.engineLifetime().lock()) return std::shared_ptr<TLSyncUploader>(engine, this);
    return {};
}

std::vector<std::string> TLSyncUploader::pendingDeletions() {
    return settings()->stringArrayForKey(TLUserDefaultsDeleteTransactions).value_or(std::vector<std::string>{});
}

// MARK: - Upload pass

void TLSyncUploader::syncDatabaseToCloudKit(UploadCompletion completion) {
    {
        std::lock_guard lock(heldMutex_);
        if (held_) {
            heldCompletions_.push_back(std::move(completion));
            return;
        }
    }
    TLLogInfo(TLLogContextSync, "Uploading unsynced changes from local store to CloudKit");
    postNotification(TLSyncManagerUploadNotification);
    auto main = host_.mainContext();
    if (!main) {
        if (completion) completion(false, std::nullopt);
        return;
    }
    auto pass = std::make_shared<UploadPass>();
    pass->completion = std::move(completion);
    // After the save that asked for the pass has finished.
    main->performBlock([weak = weakSelf(), pass, hold = host_.busy()] {
        auto self = weak.lock();
        if (!self) return;
        // One pass at a time, from its build to its operation's end: a second
        // building would send the same objects twice, and a pass per save
        // under a burst of saves had hundreds of operations in flight, each
        // with a thread of its own. The saves meanwhile share the next pass.
        if (self->currentPass_) {
            self->currentPass_->followers.push_back(std::move(pass->completion));
            return;
        }
        self->currentPass_ = pass;
        self->buildRecordsInSlices(pass);
    });
}

void TLSyncUploader::passEnded(const std::shared_ptr<UploadPass>& pass) {
    if (currentPass_ == pass) currentPass_.reset();
    if (pass->followers.empty()) return;
    auto followers = std::move(pass->followers);
    pass->followers.clear();
    host_.startUploadPass(allOf(std::move(followers)));
}

void TLSyncUploader::buildRecordsInSlices(std::shared_ptr<UploadPass> pass) {
    auto main = host_.mainContext();
    if (!main) {
        if (currentPass_ == pass) currentPass_.reset();
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto overBudget = [&] { return std::chrono::steady_clock::now() - start > kSliceBudget; };
    auto continueLater = [&] {
        main->performBlock([weak = weakSelf(), pass, hold = host_.busy()] {
            if (auto self = weak.lock()) self->buildRecordsInSlices(pass);
        });
    };

    while (pass->entity < std::size(kUploadEntities)) {
        const char* entity = kUploadEntities[pass->entity];
        if (!pass->fetched) {
            store::FetchRequest request(entity);
            request.predicate = store::Predicate::withFormat("sync == %@", store::Value(true)).value();
            auto found = main->fetch(request);
            pass->objects = found ? found.value() : std::vector<std::shared_ptr<store::ManagedObject>>{};
            pass->fetched = true;
            pass->next = 0;
            TLLogDebug(TLLogContextSync, "%@ %@ objects to upload", static_cast<int64_t>(pass->objects.size()), entity);
            if (overBudget()) return continueLater();
        }
        while (pass->next < pass->objects.size()) {
            auto object = std::dynamic_pointer_cast<TLSyncedObject>(pass->objects[pass->next++]);
            if (!object || !object->sync().value_or(false)) continue;
            auto name = recordNameOf(*object);
            if (!name || name->empty()) {
                TLLogWarning(TLLogContextSync, "Not uploading a %@ object without an identifier", entity);
                continue;
            }
            if (isSetAside(*name, object->modifiedDate())) continue;
            std::optional<cloud::Record> record;
            if (auto fields = object->recordSystemFields(); fields && !fields->empty()) {
                record = cloud::Record::withSystemFields(*fields);
                // The change is sent all the same, as a new record; a conflict
                // with the server's version settles through the re-save.
                if (!record || record->recordID().recordName != *name) {
                    TLLogWarning(TLLogContextSync, "Stored system fields of %@ cannot be read: sending a new record",
                                 *name);
                    record.reset();
                }
            }
            if (!record || !converter_.putObjectValues(*record, *object))
                record = converter_.newRecordForObject(*object);
            if (!record) continue;
            object->setSync(false);
            pass->records.push_back(std::move(*record));
            pass->byName[*name] = object;
            if (overBudget()) return continueLater();
        }
        pass->objects.clear();
        pass->fetched = false;
        ++pass->entity;
    }

    // The save of every object built gets a turn of its own when this slice
    // has used its time.
    if (overBudget()) return continueLater();
    if (main->hasChanges()) {
        savingPass_ = true;
        (void)main->save();
        savingPass_ = false;
    }
    UploadCompletion finish = [weak = weakSelf(), pass](bool ended, const std::optional<cloud::Error>& error) {
        if (pass->completion) pass->completion(ended, error);
        if (pass->ended.exchange(true)) return;
        dispatch::Queue::main()->async([weak, pass] {
            if (auto self = weak.lock()) self->passEnded(pass);
        });
    };
    if (!pass->records.empty()) {
        saveRecordsToCloudKit(std::move(pass->records), std::move(pass->byName), main, std::move(finish));
    } else if (!pendingDeletions().empty()) {
        saveRecordsToCloudKit({}, {}, main, std::move(finish));
    } else {
        finish(false, std::nullopt);
    }
}

// MARK: - Modify operation

void TLSyncUploader::saveRecordsToCloudKit(std::vector<cloud::Record> records, ObjectsByName objects,
                                           std::shared_ptr<store::Context> context, UploadCompletion completion) {
    auto batch = std::make_shared<Batch>();
    batch->records = std::move(records);
    batch->objects = std::make_shared<const ObjectsByName>(std::move(objects));
    batch->fromReconcile = context && context == host_.importContext();
    batch->context = std::move(context);
    batch->completion = std::move(completion);
    sendBatch(std::move(batch));
}

void TLSyncUploader::splitBatch(const std::shared_ptr<Batch>& batch) {
    // Halved, and halved again while a part is over the operation limit. The
    // parts are worked out first and each copies only its own records: copying
    // the whole batch at every halving held the main queue for seconds on a
    // first upload of tens of thousands of records.
    std::vector<std::pair<size_t, size_t>> parts;
    auto halve = [&parts](auto& self, size_t from, size_t to) -> void {
        if (to - from <= kMaxItemsPerOperation) {
            parts.emplace_back(from, to);
            return;
        }
        const size_t middle = from + (to - from) / 2;
        self(self, from, middle);
        self(self, middle, to);
    };
    const size_t count = batch->records.size();
    halve(halve, 0, count / 2);
    halve(halve, count / 2, count);
    const auto partOf = [](const Batch& whole, std::pair<size_t, size_t> range, bool last) {
        auto part = std::make_shared<Batch>();
        part->records.assign(whole.records.begin() + static_cast<ptrdiff_t>(range.first),
                             whole.records.begin() + static_cast<ptrdiff_t>(range.second));
        part->objects = whole.objects;
        part->context = whole.context;
        // The last part answers for the batch, as the second half always did.
        if (last) part->completion = whole.completion;
        part->fromReconcile = whole.fromReconcile;
        part->round = whole.round;
        TLLogInfo(TLLogContextSync, "Upload %@ record changes to CloudKit", static_cast<int64_t>(part->records.size()));
        return part;
    };
    sendPart(partOf(*batch, parts[0], parts.size() == 1));
    // The other parts one a main-queue turn: copying tens of thousands of
    // records for their operations would otherwise hold the main queue in one
    // turn.
    for (size_t i = 1; i < parts.size(); ++i)
        dispatch::Queue::main()->async(
            [weak = weakSelf(), batch, range = parts[i], last = i + 1 == parts.size(), partOf, hold = host_.busy()] {
                if (auto self = weak.lock()) self->sendPart(partOf(*batch, range, last));
            });
}

void TLSyncUploader::sendBatch(std::shared_ptr<Batch> batch) {
    TLLogInfo(TLLogContextSync, "Upload %@ record changes to CloudKit", static_cast<int64_t>(batch->records.size()));
    if (batch->records.size() > kMaxItemsPerOperation) {
        splitBatch(batch);
        return;
    }
    sendPart(std::move(batch));
}

void TLSyncUploader::sendPart(std::shared_ptr<Batch> batch) {
    auto context = batch->context;
    if (!context || batch->objects->empty()) {
        sendModify(std::move(batch));
        return;
    }
    // A retry, a later part or a re-save goes out well after its records were
    // built. An object deleted here since then has its deletion listed, and
    // that may have gone up already: the server takes the deletion of a
    // record it does not have yet and keeps nothing of it, so saving the
    // record now would bring the object back on every device. Read on the
    // objects' own queue, never waited for (the import queue may be waiting
    // for the main one).
    context->performBlock([weak = weakSelf(), batch, hold = host_.busy()] {
        auto self = weak.lock();
        if (!self) return;
        std::erase_if(batch->records, [&](const cloud::Record& record) {
            auto it = batch->objects->find(record.recordID().recordName);
            // Deleted and saved: a deletion not saved yet may still be undone.
            const bool gone = it != batch->objects->end() && it->second && it->second->isDeleted() &&
                              !it->second->managedObjectContext();
            if (gone)
                TLLogInfo(TLLogContextSync, "Not uploading %@ record with ID %@: deleted in local store",
                          record.recordType(), printableName(record.recordID().recordName));
            return gone;
        });
        self->sendModify(batch);
    });
}

void TLSyncUploader::sendModify(std::shared_ptr<Batch> batch) {
    std::vector<cloud::RecordID> deletions;
    for (const auto& name : pendingDeletions()) deletions.push_back(cloud::RecordID{name, host_.recordZoneID()});
    TLLogInfo(TLLogContextSync, "Delete %@ records from CloudKit", static_cast<int64_t>(deletions.size()));
    if (batch->records.size() + deletions.size() > kMaxItemsPerOperation)
        deletions.resize(kMaxItemsPerOperation - batch->records.size());
    if (batch->records.empty() && deletions.empty()) {
        if (batch->completion) batch->completion(true, std::nullopt);
        return;
    }
    host_.beginUpdates();
    auto operation = std::make_shared<cloud::ModifyRecordsOperation>(batch->records, deletions);
    operation->setQualityOfService(25);
    auto writeBacks = std::make_shared<WriteBacks>();
    writeBacks->sentAt.reserve(batch->records.size());
    for (size_t i = 0; i < batch->records.size(); ++i) writeBacks->sentAt[batch->records[i].recordID().recordName] = i;
    operation->setPerRecordCompletionBlock(
        [weak = weakSelf(), batch, writeBacks, hold = host_.busy()](const std::optional<cloud::Record>& record,
                                                                    const cloud::RecordID& recordID,
                                                                    const std::optional<cloud::Error>& error) {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                TLLogWarning(TLLogContextSync, "Error saving %@ record with ID %@: %@",
                             recordTypeFor(batch->records, recordID), printableName(recordID.recordName),
                             error->description);
                // Changed there, deleted there or held back by another item:
                // the partial failure sends it again; anything else waits for a
                // later pass.
                const bool resent = error->code == cloud::Error::kServerRecordChanged ||
                                    error->code == cloud::Error::kBatchRequestFailed ||
                                    error->code == cloud::Error::kUnknownItem;
                if (!resent) self->markForUpload(batch, {recordID.recordName});
                return;
            }
            if (!record) return;
            TLLogDebug(TLLogContextSync, "Uploaded %@ record with ID %@ to CloudKit", record->recordType(),
                       printableName(recordID.recordName));
            self->host_.noteOwnVersion(*record);
            self->writeBack(batch, *record, *writeBacks);
        });
    operation->setModifyRecordsCompletionBlock([weak = weakSelf(), batch, deletions, writeBacks,
                                                hold = host_.busy()](const std::vector<cloud::Record>&,
                                                                     const std::vector<cloud::RecordID>&,
                                                                     const std::optional<cloud::Error>& error) {
        auto self = weak.lock();
        if (!self) return;
        // Counted as sending until whatever follows the answer (a re-save,
        // a resend) counts them itself.
        self->modifyCompleted(batch, deletions, error, *writeBacks);
        self->host_.noteSending(batch->records, false);
    });
    host_.noteSending(batch->records, true);
    host_.addOperation(operation);
}

void TLSyncUploader::modifyCompleted(const std::shared_ptr<Batch>& batch,
                                     const std::vector<cloud::RecordID>& deletionsSent,
                                     const std::optional<cloud::Error>& error, WriteBacks& writeBacks) {
    std::vector<std::string> names;
    for (const auto& record : batch->records) names.push_back(record.recordID().recordName);
    if (error) {
        switch (error->code) {
        case cloud::Error::kLimitExceeded:
            if (batch->records.size() > 1) {
                TLLogWarning(TLLogContextSync, "Save operation limit exceeded. Split into two operations.");
                splitBatch(batch);
            } else {
                // Halving one record gives the same record again: it is
                // this item's own failure.
                setAside(batch, names, error->description);
            }
            break;
        case cloud::Error::kPartialFailure: handlePartialFailure(batch, *error); break;
        case cloud::Error::kZoneBusy:
        case cloud::Error::kServiceUnavailable:
        case cloud::Error::kRequestRateLimited:
            dispatch::after(syncshared::retryDelay(*error), dispatch::Queue::main(),
                            [weak = weakSelf(), batch, hold = host_.busy()] {
                                if (auto self = weak.lock()) self->sendBatch(batch);
                            });
            // Told once the retry is set, as for the retry of a failed upload.
            TLLogWarning(TLLogContextSync, "CloudKit is busy or unavailable. Will retry save operation in 30s");
            break;
        default:
            TLLogError(TLLogContextSync, "Error uploading changes to CloudKit: %@", error->description);
            // Nothing of the batch reached the server: its edits wait for the next pass.
            markForUpload(batch, names);
            holdPasses();
            if (!batch->fromReconcile) reconcileAfterUploadError();
            scheduleUploadRetry();
            break;
        }
    } else {
        std::vector<std::string> sent;
        for (const auto& id : deletionsSent) sent.push_back(id.recordName);
        auto continuation = std::make_shared<Batch>();
        continuation->objects = batch->objects;
        continuation->context = batch->context;
        continuation->fromReconcile = batch->fromReconcile;
        // The list changes on the main queue only; the rest go out after.
        dispatch::Queue::main()->async([weak = weakSelf(), sent, continuation, hold = host_.busy()] {
            auto self = weak.lock();
            if (!self) return;
            self->removePendingDeletions(sent);
            if (!pendingDeletions().empty()) self->sendBatch(continuation);
        });
        TLLogInfo(TLLogContextSync, "All changes uploaded to CloudKit");
        postNotification(TLSyncManagerDidFinishUploadingNotification);
        serverAnswered();
    }

    saveBatchContext(batch->context, writeBacks);
    if (batch->completion) batch->completion(true, error);
    host_.endUpdates();
}

void TLSyncUploader::removePendingDeletions(const std::vector<std::string>& names) {
    if (names.empty()) return;
    const std::set<std::string> sent(names.begin(), names.end());
    foundation::PlistValue::Array rest;
    for (const auto& name : pendingDeletions())
        if (!sent.count(name)) rest.emplace_back(name);
    auto suite = settings();
    suite->setObject(foundation::PlistValue(std::move(rest)), TLUserDefaultsDeleteTransactions);
    suite->synchronize();
}

void TLSyncUploader::handlePartialFailure(const std::shared_ptr<Batch>& batch, const cloud::Error& error) {
    TLLogWarning(TLLogContextSync, "Save operation partial failure on %@ records. Will fetch records and resave.",
                 static_cast<int64_t>(error.partialErrors.size()));
    std::vector<cloud::RecordID> resave;
    std::vector<cloud::Record> resend;
    std::vector<std::string> failed;
    std::string why;
    for (const auto& record : batch->records) {
        auto it = error.partialErrors.find(record.recordID());
        if (it == error.partialErrors.end() || !it->second) continue;
        const cloud::Error& own = *it->second;
        switch (own.code) {
        case cloud::Error::kServerRecordChanged: resave.push_back(record.recordID()); break;
        // Held back only by another item's failure.
        case cloud::Error::kBatchRequestFailed: resend.push_back(record); break;
        case cloud::Error::kUnknownItem: {
            // Deleted on the server while edited here: the edit goes up as a new record.
            cloud::Record fresh(record.recordType(), record.recordID());
            for (const auto& key : record.changedKeys()) fresh.setObject(key, record.objectForKey(key));
            resend.push_back(std::move(fresh));
            break;
        }
        default:
            failed.push_back(record.recordID().recordName);
            why = own.description;
            break;
        }
    }
    if (!failed.empty()) setAside(batch, failed, why);
    if (resave.empty() && resend.empty()) return;
    if (batch->round + 1 >= kMaxResaveRounds) {
        std::vector<std::string> left;
        for (const auto& id : resave) left.push_back(id.recordName);
        for (const auto& record : resend) left.push_back(record.recordID().recordName);
        setAside(batch, left, "still failing after " + std::to_string(kMaxResaveRounds) + " rounds");
        return;
    }
    // Until the next round is under way these records still count as on
    // their way up: a change fetch meanwhile brings the version that beat
    // them, which must not replace the values the next round sends over it.
    auto waiting = std::make_shared<std::vector<cloud::Record>>(resend);
    for (const auto& recordID : resave) waiting->emplace_back(std::string(), recordID);
    host_.noteSending(*waiting, true);
    auto nextRound = [weak = weakSelf(), batch, resave, resend, waiting, hold = host_.busy()] {
        auto self = weak.lock();
        if (!self) return;
        if (!resend.empty()) {
            auto next = std::make_shared<Batch>(*batch);
            next->records = resend;
            next->completion = nullptr;
            ++next->round;
            self->sendBatch(next);
        }
        if (!resave.empty()) self->fetchRecordsToResave(resave, batch, batch->round + 1);
        // A resend reads its objects on their queue before its modify counts
        // the records as sending: this count ends after that read.
        auto release = [weak, waiting] {
            if (auto owner = weak.lock()) owner->host_.noteSending(*waiting, false);
        };
        if (batch->context) batch->context->performBlock(std::move(release));
        else release();
    };
    // The first round at once, later ones after a growing pause (1 s, 2 s).
    if (batch->round == 0) dispatch::Queue::main()->async(std::move(nextRound));
    else dispatch::after(static_cast<double>(1 << (batch->round - 1)), dispatch::Queue::main(), std::move(nextRound));
}

void TLSyncUploader::setAside(const std::shared_ptr<Batch>& batch, const std::vector<std::string>& names,
                              const std::string& why) {
    auto tell = [why](const std::string& name) {
        TLLogError(TLLogContextSync, "Record %@ cannot be uploaded (%@): set aside until it changes again",
                   printableName(name), why);
    };
    auto context = batch->context;
    if (!context) {
        for (const auto& name : names) tell(name);
        return;
    }
    context->performBlock([weak = weakSelf(), batch, names, tell, hold = host_.busy()] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->setAsideMutex_);
        for (const auto& name : names) {
            auto it = batch->objects->find(name);
            if (it == batch->objects->end() || !it->second) {
                tell(name);
                continue;
            }
            it->second->setSync(true);
            const auto modified = it->second->modifiedDate();
            self->setAside_[name] = modified;
            // A reconcile tries it again; failing the same way, it is not told twice.
            if (auto told = self->toldAside_.find(name); told != self->toldAside_.end() && told->second == modified)
                continue;
            self->toldAside_[name] = modified;
            tell(name);
        }
    });
}

void TLSyncUploader::forgetSetAside() {
    std::lock_guard lock(setAsideMutex_);
    setAside_.clear();
}

bool TLSyncUploader::isSetAside(const std::string& name, const std::optional<foundation::Date>& modifiedDate) {
    std::lock_guard lock(setAsideMutex_);
    auto it = setAside_.find(name);
    if (it == setAside_.end()) return false;
    if (it->second == modifiedDate) return true;
    // Changed since: worth another try.
    setAside_.erase(it);
    return false;
}

void TLSyncUploader::markForUpload(const std::shared_ptr<Batch>& batch, const std::vector<std::string>& names) {
    auto context = batch->context;
    if (!context) return;
    context->performBlock([batch, names, hold = host_.busy()] {
        for (const auto& name : names) {
            auto it = batch->objects->find(name);
            if (it == batch->objects->end() || !it->second || it->second->isDeleted()) continue;
            if (!it->second->sync().value_or(false)) it->second->setSync(true);
        }
    });
}

void TLSyncUploader::writeBack(const std::shared_ptr<Batch>& batch, const cloud::Record& record,
                               WriteBacks& writeBacks) {
    auto it = batch->objects->find(record.recordID().recordName);
    if (!batch->context || it == batch->objects->end() || !it->second) return;
    std::optional<cloud::Record> sent;
    if (auto at = writeBacks.sentAt.find(record.recordID().recordName); at != writeBacks.sentAt.end())
        sent = batch->records[at->second];
    std::lock_guard lock(writeBacks.mutex);
    writeBacks.items.push_back({it->second, record.encodeSystemFields(), record.modificationDate(), std::move(sent)});
}

void TLSyncUploader::saveBatchContext(const std::shared_ptr<store::Context>& context, WriteBacks& writeBacks) {
    if (!context) return;
    auto items = std::make_shared<std::vector<WriteBacks::Item>>();
    {
        std::lock_guard lock(writeBacks.mutex);
        items->swap(writeBacks.items);
    }
    // Versions saved over values a fetch put in the object meanwhile.
    auto replaced = std::make_shared<std::vector<cloud::Record>>();
    const auto put = [this, replaced](const WriteBacks::Item& item) {
        const auto& object = item.object;
        if (object->isDeleted()) return;
        // A later version is already in the object (the write-backs of two
        // operations may come in either order).
        if (auto held = syncshared::storedVersionDate(*object); held && item.date && *item.date <= *held) return;
        // Marked again since its record was built. An edit that changed what
        // the record holds still has to go up, over the version just saved; a
        // mark alone is answered by this save: a reconcile sends marked objects
        // with their mark, and a concurrent pass that failed marks its objects
        // again, and no later change would start the pass that clears it.
        if (object->sync().value_or(false)) {
            bool onlyMarked = false;
            if (item.sent) {
                cloud::Record current = *item.sent;
                onlyMarked = converter_.putObjectValues(current, *object) && current.fields() == item.sent->fields();
            }
            if (!onlyMarked) {
                object->setRecordSystemFields(item.fields);
                return;
            }
            object->setSync(false);
        }
        if (item.sent) {
            cloud::Record current = *item.sent;
            if (converter_.putObjectValues(current, *object) && current.fields() != item.sent->fields()) {
                // Edited here after the record was built, its own upload still
                // on its way or waiting to retry: the edit is newer than the
                // version just saved and stays, and goes up over it.
                if (syncshared::holdsLocalChange(*object)) {
                    object->setRecordSystemFields(item.fields);
                    object->setSync(true);
                    return;
                }
                // Another device's version, fetched while this record was on
                // its way (a re-save after a conflict, a retry), replaced the
                // object's values: the server holds the values sent, so those
                // are what the store takes. Stamping the new system fields and
                // date on the fetched values would show them in step with the
                // server's version, and no later fetch would mend it.
                if (auto version = cloud::Record::withSystemFields(item.fields)) {
                    for (const auto& [key, value] : item.sent->fields()) version->setObject(key, value);
                    replaced->push_back(std::move(*version));
                }
                return;
            }
        }
        object->setRecordSystemFields(item.fields);
        // The server's date, so a device clock running ahead never makes this
        // version look newer than a later edit elsewhere.
        object->setModifiedDate(item.date);
    };
    // Applied as fetched records are, on the import context's queue: the
    // newer-record rule keeps a version fetched after this one.
    const auto applyReplaced = [weak = weakSelf(), replaced, hold = host_.busy()] {
        auto self = weak.lock();
        auto importer = self ? self->host_.importContext() : nullptr;
        if (!importer || replaced->empty()) return;
        importer->performBlock([weak, importer, replaced, hold] {
            auto self = weak.lock();
            if (!self) return;
            for (const auto& record : *replaced) {
                TLLogInfo(TLLogContextSync,
                          "%@ record with ID %@ changed by a fetch during its upload: taking the version saved",
                          record.recordType(), printableName(record.recordID().recordName));
                self->converter_.applyChangedRecord(importer, record);
            }
            self->host_.saveImportedChanges(importer, "Error saving records to local store: %@");
        });
    };
    if (context == host_.importContext()) {
        // The write-back reaches the main context and the store, not an upload.
        context->performBlock([weak = weakSelf(), context, items, put, applyReplaced, hold = host_.busy()] {
            auto self = weak.lock();
            if (!self) return;
            for (const auto& item : *items) put(item);
            self->host_.saveImportedChanges(context, "Error saving database changes: %@");
            applyReplaced();
        });
        return;
    }
    // The main context takes them a slice at a time, each with its save, so
    // a part of 400 records never holds the main queue in one turn. Queued,
    // never waited for: the main queue may be busy with saves for a while.
    constexpr size_t kSlice = 100;
    size_t from = 0;
    do {
        const size_t to = std::min(items->size(), from + kSlice);
        const bool last = to == items->size();
        context->performBlock(
            [weak = weakSelf(), context, items, put, applyReplaced, from, to, last, hold = host_.busy()] {
                auto self = weak.lock();
                if (!self) return;
                for (size_t i = from; i < to; ++i) put((*items)[i]);
                self->host_.setImporting(true);
                if (context->hasChanges()) (void)context->save();
                self->host_.setImporting(false);
                if (last) applyReplaced();
            });
        from = to;
    } while (from < items->size());
}

namespace {
std::atomic<double> gRetryDelay{TLSyncUploader::kUploadRetryDelay};
}  // namespace

double TLSyncUploader::retryDelay() { return gRetryDelay.load(); }

bool TLSyncUploader::setRetryDelay(std::string_view seconds) {
    const std::string text(seconds);
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !(value > 0) || !std::isfinite(value)) return false;
    gRetryDelay = value;
    return true;
}

void TLSyncUploader::scheduleUploadRetry() {
    if (uploadRetryScheduled_.exchange(true)) return;
    const double delay = retryDelay();
    // Not counted as work under way: while the server stays away the pass
    // comes back every time, and the engine is otherwise idle.
    dispatch::after(delay, dispatch::Queue::main(), [weak = weakSelf()] {
        auto self = weak.lock();
        if (!self) return;
        self->uploadRetryScheduled_ = false;
        self->resumePasses("the retry is due", false);
    });
    // Told once it is set, so a reader of the log (a test on the virtual
    // clock) may take the line to mean the retry's time is counting.
    TLLogInfo(TLLogContextSync, "Will upload pending changes again in %@ s", delay);
}

void TLSyncUploader::holdPasses() {
    std::lock_guard lock(heldMutex_);
    if (held_) return;
    held_ = true;
    TLLogInfo(TLLogContextSync, "Holding uploads until the retry or until the server answers again");
}

void TLSyncUploader::serverAnswered() {
    {
        std::lock_guard lock(heldMutex_);
        if (!held_) return;
    }
    dispatch::Queue::main()->async([weak = weakSelf(), hold = host_.busy()] {
        if (auto self = weak.lock()) self->resumePasses("the server answers again", true);
    });
}

void TLSyncUploader::resumePasses(const char* why, bool onlyWhenHeld) {
    std::vector<UploadCompletion> waiting;
    {
        std::lock_guard lock(heldMutex_);
        // The retry's pass runs also when nothing was held: an edit that
        // failed waits for it.
        if (onlyWhenHeld && !held_) return;
        held_ = false;
        waiting.swap(heldCompletions_);
    }
    if (!waiting.empty())
        TLLogInfo(TLLogContextSync, "Uploading what %@ saves left waiting: %@", static_cast<int64_t>(waiting.size()),
                  std::string(why));
    host_.startUploadPass(allOf(std::move(waiting)));
}

void TLSyncUploader::reconcileAfterUploadError() {
    auto cloudSettings = foundation::UserDefaults::suite(cloud::Configuration::kSuiteName);
    double interval = kDefaultErrorReconcileInterval;
    if (auto value = cloudSettings->objectForKey(kErrorReconcileIntervalKey); !value.isNull())
        interval = cloudSettings->doubleForKey(kErrorReconcileIntervalKey);
    const double now = dispatch::Clock::now();
    double last = lastErrorReconcile_.load();
    // An error the reconcile cannot mend (quota, an oversized record) would
    // otherwise loop upload, reconcile, upload.
    if (now - last < interval) {
        TLLogInfo(TLLogContextSync, "Not reconciling again after an upload error within %@ s", interval);
        return;
    }
    if (!lastErrorReconcile_.compare_exchange_strong(last, now)) return;
    dispatch::Queue::main()->async([weak = weakSelf(), hold = host_.busy()] {
        auto self = weak.lock();
        if (!self) return;
        self->reconcilingAfterError_ = true;
        self->host_.reconcile();
        self->reconcilingAfterError_ = false;
    });
}

// MARK: - Re-save

void TLSyncUploader::fetchRecordsWithID(std::vector<cloud::RecordID> recordIDs, ObjectsByName objects,
                                        std::shared_ptr<store::Context> context) {
    auto batch = std::make_shared<Batch>();
    batch->objects = std::make_shared<const ObjectsByName>(std::move(objects));
    batch->fromReconcile = context && context == host_.importContext();
    batch->context = std::move(context);
    fetchRecordsToResave(std::move(recordIDs), batch, 0);
}

void TLSyncUploader::fetchRecordsToResave(std::vector<cloud::RecordID> recordIDs, const std::shared_ptr<Batch>& batch,
                                          int round) {
    TLLogInfo(TLLogContextSync, "Fetch %@ records from CloudKit to update", static_cast<int64_t>(recordIDs.size()));
    // Until the re-save's modify is under way the records still count as on
    // their way up: a change fetch meanwhile brings the version that beat
    // them, which must not replace the values about to be sent over it.
    auto resaving = std::make_shared<std::vector<cloud::Record>>();
    for (const auto& recordID : recordIDs) resaving->emplace_back(std::string(), recordID);
    host_.noteSending(*resaving, true);
    auto collected = std::make_shared<std::vector<cloud::Record>>();
    auto operation = std::make_shared<cloud::FetchRecordsOperation>(std::move(recordIDs));
    operation->setQualityOfService(25);
    operation->setPerRecordCompletionBlock(
        [weak = weakSelf(), batch, collected, hold = host_.busy()](const std::optional<cloud::Record>& fetched,
                                                                   const cloud::RecordID& recordID,
                                                                   const std::optional<cloud::Error>& error) {
            auto self = weak.lock();
            if (!self) return;
            if (error || !fetched) {
                TLLogError(TLLogContextSync, "Error fetching record %@: %@", printableName(recordID.recordName),
                           error ? error->description : std::string("no record"));
                return;
            }
            TLLogInfo(TLLogContextSync, "Fetched %@ record with ID %@", fetched->recordType(),
                      printableName(recordID.recordName));
            auto it = batch->objects->find(recordID.recordName);
            if (it == batch->objects->end() || !it->second || !batch->context) return;
            cloud::Record record = *fetched;
            bool built = false;
            // The object's current values, read on its own queue.
            batch->context->performBlockAndWait([&] { built = self->converter_.putObjectValues(record, *it->second); });
            if (built) collected->push_back(std::move(record));
        });
    operation->setFetchRecordsCompletionBlock([weak = weakSelf(), batch, collected, resaving, round,
                                               hold = host_.busy()](const std::map<cloud::RecordID, cloud::Record>&,
                                                                    const std::optional<cloud::Error>& error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) TLLogError(TLLogContextSync, "Error fetching records to update: %@", error->description);
        if (!collected->empty()) {
            auto next = std::make_shared<Batch>(*batch);
            next->records = std::move(*collected);
            next->completion = nullptr;
            next->round = round;
            self->sendBatch(next);
        }
        // The re-save reads its objects on their queue before its modify
        // counts the records as sending: this count ends after that read.
        auto release = [weak, resaving] {
            if (auto owner = weak.lock()) owner->host_.noteSending(*resaving, false);
        };
        if (batch->context) batch->context->performBlock(std::move(release));
        else release();
    });
    host_.addOperation(operation);
}
