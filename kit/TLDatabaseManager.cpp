/*
 * Opens and keeps the app's persistent history. The model is loaded once, a coordinator is built
 * over a SQLite file in the group container, and a private-queue parent context and a main-queue
 * child sit on top of it. Asking for the main context builds the parent, which builds the
 * coordinator, which loads the model. A symbolic-linked or unusable store file leads to an
 * in-memory store for the run, the unusable file being moved aside first. Did-saves of the main
 * context trigger a write of the parent on its own queue, deferred while a begin/end bracket is
 * open, and WriteHealth reports when those writes start failing or recover.
 */
#include "kit/TLDatabaseManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QObject>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/Asset.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/Meta.h"
#include "logging/TLLog.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Paths.h"
#include "platform/store/StoreError.h"

namespace {

// The store's file name inside the container; the write-ahead and shared-memory companions are
// this path with a suffix from kCompanions appended.
constexpr const char* kStoreFileName = "datastore";
// Caps the backup names tried: "datastore.backup", then "datastore.backup 2" up to
// "datastore.backup 1000".
constexpr int kMaxBackups = 1000;
const char* const kCompanions[] = {"-wal", "-shm"};

// lstat rather than stat, so a symbolic link whose target is gone still counts as present and its
// name is not reused.
bool existsOrDangles(const std::filesystem::path& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The error names both paths and the strerror text for the errno that rename returned.
foundation::Error moveError(const std::filesystem::path& from, const std::filesystem::path& to, int error) {
    return foundation::Error("NSPOSIXErrorDomain", error,
                             "Cannot move " + from.string() + " to " + to.string() + ": " + std::strerror(error));
}

// The history is the user's alone: the store and its companions (the
// write-ahead log holds the latest copied texts) are 0600. A missing store is
// created 0600 before SQLite opens it, and SQLite gives its companions the
// store's mode; files an earlier run left wider are narrowed.
void protectStoreFiles(const std::filesystem::path& store) {
    struct stat st;
    // Only a store that is truly missing is created. O_EXCL and O_NOFOLLOW make the open fail,
    // creating nothing, if a file or link appeared at the path meanwhile.
    if (::lstat(store.c_str(), &st) != 0 && errno == ENOENT) {
        int fd = ::open(store.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    for (const std::string& suffix : {std::string(), std::string(kCompanions[0]), std::string(kCompanions[1])}) {
        std::filesystem::path file = store.string() + suffix;
        // Only regular files are narrowed, so chmod never follows a link. The mask takes in the
        // setuid, setgid and sticky bits, so any mode other than exactly 0600 is changed.
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600)
            ::chmod(file.c_str(), 0600);
    }
}

// The store file or a companion that is a symbolic link, if any.
std::optional<std::filesystem::path> linkedStoreFile(const std::filesystem::path& store) {
    // Checks the store, then its -wal, then its -shm, and returns the first that is a link.
    for (const std::string& suffix : {std::string(), std::string(kCompanions[0]), std::string(kCompanions[1])}) {
        std::filesystem::path file = store.string() + suffix;
        struct stat st;
        if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return file;
    }
    return std::nullopt;
}

// Tells the user, on the main queue once the current block is done (start-up
// has its observers by then).
void announce(const char* name, std::string text) {
    // Posting from an async block on the main queue means the notification arrives only after the
    // block running now returns.
    dispatch::Queue::main()->async([name, text = std::move(text)] {
        foundation::NotificationCenter::defaultCenter().post(foundation::Notification{name, nullptr, text, {}});
    });
}

// rename(2) that never replaces an existing file.
int moveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // RENAME_NOREPLACE makes the rename fail with EEXIST instead of overwriting the destination.
    // Returns 0 on success, or the errno otherwise.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

// Automatic migration and inferred mapping let a store written with an older model version open
// under the current one.
store::StoreOptions storeOptions(int busyTimeoutMs) {
    store::StoreOptions options;
    options.busyTimeoutMs = busyTimeoutMs;
    options.migrateAutomatically = true;
    options.inferMappingModelAutomatically = true;
    return options;
}

}  // namespace

std::shared_ptr<TLDatabaseManager> TLDatabaseManager::sharedManager() {
    static std::once_flag once;
    static std::shared_ptr<TLDatabaseManager> shared;
    // Only the first caller builds the manager. A missing model resource becomes an empty path, so
    // loading the model fails later and no coordinator is made.
    std::call_once(once, [] {
        auto resource = foundation::Bundle::main()->pathForResource("Tavlo", "momd");
        shared = std::make_shared<TLDatabaseManager>(
            Configuration{resource.value_or(std::filesystem::path()), foundation::Paths::applicationGroupContainer()});
    });
    return shared;
}

TLDatabaseManager::TLDatabaseManager(Configuration configuration)
    : configuration_(std::move(configuration)), writeHealth_(std::make_shared<WriteHealth>()) {}

TLDatabaseManager::~TLDatabaseManager() {
    // Cancels a pending bracket write. The timer's block holds its own references to the parent
    // and the state, so what it captured stays alive until then.
    std::lock_guard lock(bracketWrite_->mutex);
    if (bracketWrite_->timer) dispatch::Clock::cancel(std::exchange(bracketWrite_->timer, 0));
}

foundation::URL TLDatabaseManager::databaseURL() const {
    return foundation::URL::fileURL(configuration_.container / kStoreFileName);
}

foundation::Result<std::shared_ptr<store::Model>>
TLDatabaseManager::loadModel(const std::filesystem::path& modelResource) {
    auto model = store::Model::loadResource(modelResource);
    // Each factory makes fetches return the entity's own class, which the dynamic_pointer_cast
    // calls in the lookups below depend on.
    if (!model) return model.error();
    model.value()->setObjectFactory(Clipping::kEntityName, [] { return std::make_shared<Clipping>(); });
    model.value()->setObjectFactory(List::kEntityName, [] { return std::make_shared<List>(); });
    model.value()->setObjectFactory(Asset::kEntityName, [] { return std::make_shared<Asset>(); });
    model.value()->setObjectFactory(Meta::kEntityName, [] { return std::make_shared<Meta>(); });
    return model;
}

std::shared_ptr<const store::Model> TLDatabaseManager::managedObjectModel() {
    // The load is tried once. After a failure model_ stays null and every later call returns null
    // without trying again.
    if (!modelLoaded_) {
        modelLoaded_ = true;
        auto model = loadModel(configuration_.modelResource);
        if (model) model_ = model.value();
    }
    return model_;
}

foundation::Result<std::filesystem::path> TLDatabaseManager::moveStoreAside(const std::filesystem::path& store) {
    std::filesystem::path backup;
    // For example, if "datastore.backup" exists, and "datastore.backup 2" is free but its -wal is
    // present, the loop picks "datastore.backup 3".
    for (int n = 1; n <= kMaxBackups && backup.empty(); ++n) {
        std::filesystem::path candidate = store.string() + ".backup" + (n == 1 ? "" : " " + std::to_string(n));
        bool taken = existsOrDangles(candidate);
        for (const char* companion : kCompanions) taken = taken || existsOrDangles(candidate.string() + companion);
        if (!taken) backup = candidate;
    }
    // All 1000 names taken: nothing is moved and EEXIST is reported.
    if (backup.empty())
        return foundation::Error("NSPOSIXErrorDomain", EEXIST, "No free backup name beside " + store.string());
    // Companions first: a stale write-ahead log left beside a fresh store would be
    // replayed into it. What moved is moved back when a later step fails.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> moved;
    auto undo = [&moved] {
        // Moves back in reverse order, ignoring errors, because the caller already returns the
        // first failure.
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)moveNoReplace(it->second, it->first);
    };
    for (const char* companion : kCompanions) {
        std::filesystem::path from = store.string() + companion, to = backup.string() + companion;
        // A missing companion is skipped rather than failing the move.
        if (!existsOrDangles(from)) continue;
        if (int error = moveNoReplace(from, to)) {
            undo();
            return moveError(from, to, error);
        }
        moved.emplace_back(from, to);
    }
    // The store moves last, after its companions, so no leftover log is left to pair with a fresh
    // file.
    if (int error = moveNoReplace(store, backup)) {
        undo();
        return moveError(store, backup, error);
    }
    return backup;
}

std::shared_ptr<store::Coordinator> TLDatabaseManager::persistentStoreCoordinator() {
    // Built once and cached, even when it holds only an in-memory store or no store at all.
    if (coordinator_) return coordinator_;
    auto model = managedObjectModel();
    if (!model) return nullptr;
    auto coordinator = std::make_shared<store::Coordinator>(model);
    const std::filesystem::path path = configuration_.container / kStoreFileName;
    (void)foundation::Paths::createDirectory(configuration_.container, 0700);
    ::chmod(configuration_.container.c_str(), 0700);  // a container made wider earlier
    // No SQLite file is opened. Copies go into a memory store for this run, and the user is told
    // how to recover.
    if (auto link = linkedStoreFile(path)) {
        const std::string text = link->string() + " is a symbolic link, which could lead the history anywhere: Tavlo" +
                                 " does not open it. New copies last only while Tavlo runs; remove the link to start" +
                                 " a new history.";
        TLLogError(TLLogContextGeneral, "Store Configuration Failure: %@", text);
        announce(kStoreUnusableNotification, text);
        // A failed memory store is only logged; the coordinator is still cached and returned
        // without a store.
        if (auto memory = coordinator->addInMemoryStore(); !memory)
            TLLogError(TLLogContextGeneral, "%@", memory.error().description());
        coordinator_ = coordinator;
        return coordinator_;
    }
    // Runs before SQLite opens the path, so a new store starts out 0600 and its companions inherit
    // that mode.
    protectStoreFiles(path);
    auto added = coordinator->addSQLiteStore(path, storeOptions(configuration_.busyTimeoutMs));
    if (!added) {
        TLLogError(TLLogContextGeneral, "Store Configuration Failure: %@", added.error().description());
        // Only errors classed as an unusable store lead to moving the file aside. Any other
        // failure leaves the coordinator without a store, and it is returned anyway.
        if (store::isUnusableStoreError(added.error())) {
            auto moved = moveStoreAside(path);
            if (moved) {
                announce(kStoreUnusableNotification, "Tavlo could not use its history (" + added.error().description() +
                                                         ") and set it aside as " + moved.value().string() +
                                                         "; new copies go into a new history.");
                // The backup keeps the old history, so its files are narrowed as well as the fresh
                // path's.
                protectStoreFiles(moved.value().string());  // a backup may hold the history too
                protectStoreFiles(path);
                added = coordinator->addSQLiteStore(path, storeOptions(configuration_.busyTimeoutMs));
                if (!added) TLLogError(TLLogContextGeneral, "%@", added.error().description());
            } else {
                TLLogError(TLLogContextGeneral, "%@", moved.error().description());
            }
            // Never open over the bad file: without a usable file the history
            // lives in memory for this run.
            if (!added) {
                // Reached when the move failed or the reopen failed, so the bad file is never
                // opened over.
                if (auto memory = coordinator->addInMemoryStore(); !memory)
                    TLLogError(TLLogContextGeneral, "%@", memory.error().description());
            }
        }
    }
    // The coordinator that holds the store is the one callers get.
    coordinator_ = coordinator;
    return coordinator_;
}

std::shared_ptr<store::Context> TLDatabaseManager::parentManagedObjectContext() {
    if (parentContext_) return parentContext_;
    auto coordinator = persistentStoreCoordinator();
    if (!coordinator) return nullptr;
    auto context = std::make_shared<store::Context>(store::ConcurrencyType::PrivateQueue);
    // The coordinator, staleness and merge policy are set on the context's own queue, before
    // anything is saved through it.
    context->performBlockAndWait([&] {
        context->setPersistentStoreCoordinator(coordinator);
        context->setStalenessInterval(0);
        context->setMergePolicy(store::MergePolicy::MergeByPropertyStoreTrump);
    });
    parentContext_ = context;
    return parentContext_;
}

std::shared_ptr<store::Context> TLDatabaseManager::managedObjectContext() {
    if (mainContext_) return mainContext_;
    auto context = std::make_shared<store::Context>(store::ConcurrencyType::MainQueue);
    // Building the parent also builds the coordinator and the model. If the model failed to load,
    // the parent is null.
    context->setParentContext(parentManagedObjectContext());
    context->setStalenessInterval(0);
    mainContext_ = context;
    auto& center = foundation::NotificationCenter::defaultCenter();
    // Both observers call back into this object through a raw pointer. The registrations are held
    // in members that belong to the manager.
    willSaveObserver_ = foundation::ObserverRegistration(
        center, center.addObserver(store::Context::kWillSaveNotification, context.get(),
                                   [this](const foundation::Notification& n) { managedObjectContextWillSave(n); }));
    didSaveObserver_ = foundation::ObserverRegistration(
        center, center.addObserver(store::Context::kDidSaveNotification, context.get(),
                                   [this](const foundation::Notification& n) { managedObjectContextDidSave(n); }));
    return mainContext_;
}

// Shared through a shared_ptr, so blocks on the parent's queue and the bracket timer can hold it
// past the call that queued them.
struct TLDatabaseManager::WriteHealth {
    std::mutex mutex;
    bool failing = false;

    // Logs a failed write, and tells the main queue when writes start failing
    // or succeed again (not at every failed write: the user hears it once).
    void noteWrite(const foundation::Result<void>& written) {
        if (!written) TLLogError(TLLogContextGeneral, "%@", written.error().description());
        bool changed;
        {
            std::lock_guard lock(mutex);
            // Worked case: failing is false and a write fails, so ok() false equals failing false
            // is false and changed is true, and the user hears it. A second failure leaves changed
            // false. The next success flips it back and announces recovery.
            changed = failing == written.ok();
            failing = !written.ok();
        }
        if (!changed) return;
        std::string text = written ? std::string("Tavlo writes the history again.")
                                   : "Tavlo cannot write the history to disk: " + written.error().description() +
                                         ". New copies are kept only while Tavlo runs.";
        announce(written ? kStoreWritesRecoveredNotification : kStoreWritesFailingNotification, std::move(text));
    }
};

void TLDatabaseManager::writeParent(const std::shared_ptr<store::Context>& parent,
                                    const std::shared_ptr<WriteHealth>& health, bool onlyWithChanges) {
    if (!parent) return;
    // Captures copies of the shared pointers rather than this, so a queued write still works after
    // the manager is gone.
    parent->performBlock([parent, health, onlyWithChanges] {
        // Bracket and timer writes skip the save when nothing is pending. A plain did-save write
        // saves regardless.
        if (onlyWithChanges && !parent->hasChanges()) return;
        // The changes stay in the parent, so its next successful save writes them.
        health->noteWrite(parent->save());
    });
}

void TLDatabaseManager::saveParentContext(bool onlyWithChanges) {
    writeParent(parentContext_, writeHealth_, onlyWithChanges);
}

void TLDatabaseManager::beginUpdates() { batchUpdates_ = true; }

void TLDatabaseManager::endUpdates() {
    batchUpdates_ = false;
    // Writes once for every save made while the bracket was open, provided the parent still holds
    // changes.
    saveParentContext(true);
}

void TLDatabaseManager::managedObjectContextWillSave(const foundation::Notification& notification) {
    if (!mainContext_ || notification.object != mainContext_.get()) return;
    // An injected defaults object takes precedence over the standard one.
    auto defaults = standardUserDefaults_ ? standardUserDefaults_ : foundation::UserDefaults::standard();
    auto dropKeyOf = [&defaults](const std::shared_ptr<store::ManagedObject>& object) {
        // For every clipping that is deleted, updated or inserted, the defaults entry keyed by its
        // clippingID is removed, and the file is synchronized once per save.
        if (object->entity().name() != Clipping::kEntityName) return;
        store::Value clippingID = object->valueForKey("clippingID");
        if (clippingID.kind() == store::Value::Kind::String) defaults->removeObjectForKey(clippingID.string());
    };
    for (const auto& object : mainContext_->deletedObjects()) dropKeyOf(object);
    for (const auto& object : mainContext_->updatedObjects()) dropKeyOf(object);
    for (const auto& object : mainContext_->insertedObjects()) dropKeyOf(object);
    defaults->synchronize();
}

void TLDatabaseManager::managedObjectContextDidSave(const foundation::Notification& notification) {
    if (!mainContext_ || notification.object != mainContext_.get()) return;
    // While a bracket is open, no write happens per save; one timer covers the saves instead.
    if (batchUpdates_) {
        // The bracket's end writes it in one go, unless the bracket stays open
        // longer than a capture may wait in memory.
        scheduleBracketWrite();
        return;
    }
    saveParentContext(false);
}

void TLDatabaseManager::scheduleBracketWrite() {
    auto parent = parentContext_;
    if (!parent) return;
    std::lock_guard lock(bracketWrite_->mutex);
    // One timer at most: saves made while a write is already due share it.
    if (bracketWrite_->timer) return;  // the write already due takes this save too
    bracketWrite_->timer = dispatch::Clock::schedule(
        dispatch::Clock::now() + kBracketWriteInterval, dispatch::Queue::global(),
        [parent, state = bracketWrite_, health = writeHealth_] {
            {
                // The timer is cleared before writing, so a save that arrives during the write
                // schedules a new one.
                std::lock_guard lock(state->mutex);
                state->timer = 0;
            }
            writeParent(parent, health, true);  // nothing when the bracket closed first and wrote it
        });
}

void TLDatabaseManager::applicationWillTerminate() {
    auto parent = parentContext_;
    if (!parent) return;
    // The parent's queue is serial: pushes queued before this run first.
    parent->performBlockAndWait([&parent] {
        if (!parent->hasChanges()) return;
        if (auto saved = parent->save(); !saved) TLLogError(TLLogContextGeneral, "%@", saved.error().description());
    });
}

bool TLDatabaseManager::installTerminationHook() {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return false;
    // A new receiver each time: the previous one's connection ends with it.
    quitReceiver_ = std::make_unique<QObject>();
    QObject::connect(application, &QCoreApplication::aboutToQuit, quitReceiver_.get(),
                     [this] { applicationWillTerminate(); });
    return true;
}

std::map<std::string, std::shared_ptr<Clipping>>
TLDatabaseManager::clippingsWithIDs(const std::vector<std::string>& clippingIDs) {
    std::map<std::string, std::shared_ptr<Clipping>> found;
    auto context = managedObjectContext();
    // The fetch runs on the main context's queue. If several clippings share an ID, the map keeps
    // the last one fetched, and a failed fetch gives an empty map.
    context->performBlockAndWait([&] {
        store::FetchRequest request(Clipping::kEntityName);
        request.predicate = store::Predicate::withFormat("clippingID IN %@", store::Value(clippingIDs)).value();
        auto objects = context->fetch(request);
        if (!objects) return;
        for (const auto& object : objects.value())
            if (auto clipping = std::dynamic_pointer_cast<Clipping>(object))
                if (auto id = clipping->clippingID()) found[*id] = clipping;
    });
    return found;
}

std::map<std::string, std::shared_ptr<List>> TLDatabaseManager::listsWithIDs(const std::vector<std::string>& listIDs) {
    std::map<std::string, std::shared_ptr<List>> found;
    store::FetchRequest request(List::kEntityName);
    request.predicate = store::Predicate::withFormat("listID IN %@", store::Value(listIDs)).value();
    // This fetch runs directly on the calling thread rather than inside a performBlock. A failed
    // fetch returns an empty map.
    auto objects = managedObjectContext()->fetch(request);
    if (!objects) return found;
    for (const auto& object : objects.value())
        if (auto list = std::dynamic_pointer_cast<List>(object))
            if (auto id = list->listID()) found[*id] = list;
    return found;
}

std::shared_ptr<store::ManagedObject> TLDatabaseManager::managedObjectWithID(const std::string& identifier) {
    // Lists are searched first, so an identifier that names both a list and a clipping returns the
    // list.
    if (auto lists = listsWithIDs({identifier}); !lists.empty()) return lists.begin()->second;
    if (auto clippings = clippingsWithIDs({identifier}); !clippings.empty()) return clippings.begin()->second;
    return nullptr;
}
