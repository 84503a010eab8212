// The store manager's contexts: the push of main-context saves to the file, the
// update bracket, its writes while it stays open, the save hooks and the write
// at quit.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <set>
#include <thread>

#include "kit/Clipping.h"
#include "kit/FRFetchedResultsController.h"
#include "kit/List.h"
#include "kit/TLDatabaseManager.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/ThreadIdentity.h"
#include "platform/foundation/UUID.h"
#include "tests/support/TempHome.h"

namespace {

namespace fs = std::filesystem;
using store::Context;

// Fixture over one manager whose main context is a child of a parent context. parentSaveSizes_
// records each parent save, so tests can tell how many writes reached the file and how many
// inserts each carried.
class TLDatabaseManagerContextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bracket's timed writes run on a clock only the tests move.
        dispatch::Clock::useVirtualTime();
        container_ = home_.dataHome() / "Tavlo";
        fs::create_directories(container_);
        manager_ = std::make_unique<TLDatabaseManager>(
            TLDatabaseManager::Configuration{fs::path(TAVLO_SOURCE_DIR) / "resources/Tavlo.momd", container_, 2000});
        // A suite of this test's own: suites are kept per name for the process.
        defaults_ = foundation::UserDefaults::suite("test." + foundation::UUID::random().string());
        // The manager's save hooks act on this fresh suite, so each test's keys start empty.
        manager_->setStandardUserDefaults(defaults_);
        main_ = manager_->managedObjectContext();
        parent_ = manager_->parentManagedObjectContext();
        ASSERT_TRUE(main_ && parent_);
        // Tests assume main saves go into parent; if this fails, SetUp stops there.
        ASSERT_EQ(main_->parentContext(), parent_);
        auto& center = foundation::NotificationCenter::defaultCenter();
        parentSaves_ = foundation::ObserverRegistration(
            center,
            center.addObserver(Context::kDidSaveNotification, parent_.get(), [this](const foundation::Notification& n) {
                // A save with no inserted key counts as 0, so a save that only updates still adds
                // an entry.
                auto inserted = n.info<Context::Objects>(Context::kInsertedObjectsKey);
                parentSaveSizes_.push_back(inserted ? inserted->size() : 0);
            }));
    }
    void TearDown() override {
        // Drains pending parent work before virtual time ends and the fixture's members are
        // destroyed.
        waitForParent();
        dispatch::Clock::useRealTime();
    }

    // The clipping is only inserted, not saved; callers choose when to save.
    std::shared_ptr<Clipping> insertClipping(Context& context, const std::string& id) {
        auto clipping = std::static_pointer_cast<Clipping>(context.insertNewObject(Clipping::kEntityName));
        clipping->setClippingID(id);
        clipping->setText("text of " + id);
        return clipping;
    }
    // Runs what the parent's queue holds (its queue is serial).
    void waitForParent() {
        // Returns only after every block queued before this empty one has run.
        if (parent_) parent_->performBlockAndWait([] {});
    }
    bool parentHasChanges() {
        bool changes = false;
        // hasChanges is read on the parent's own queue, as the test thread does not own it.
        parent_->performBlockAndWait([&] { changes = parent_->hasChanges(); });
        return changes;
    }
    // What a second connection to the file sees.
    std::set<std::string> storedClippingIDs() {
        // A fresh coordinator on the datastore file shows only what was written, never the
        // parent's unsaved changes.
        auto model = TLDatabaseManager::loadModel(fs::path(TAVLO_SOURCE_DIR) / "resources/Tavlo.momd");
        auto coordinator = std::make_shared<store::Coordinator>(model.value());
        EXPECT_TRUE(coordinator->addSQLiteStore(container_ / "datastore").ok());
        Context reader(coordinator);
        std::set<std::string> ids;
        auto found = reader.fetch(store::FetchRequest(Clipping::kEntityName));
        EXPECT_TRUE(found.ok());
        if (found.ok())
            for (const auto& o : found.value()) ids.insert(o->valueForKey("clippingID").string());
        return ids;
    }

    testsupport::TempHome home_;
    fs::path container_;
    std::unique_ptr<TLDatabaseManager> manager_;
    std::shared_ptr<foundation::UserDefaults> defaults_;
    std::shared_ptr<Context> main_, parent_;
    foundation::ObserverRegistration parentSaves_;
    std::vector<size_t> parentSaveSizes_;  // inserted objects per parent save
};

// main_->save() returns before the write; only after the parent queue drains must the file hold
// C-1, from one parent save with one insert.
TEST_F(TLDatabaseManagerContextsTest, AMainContextSaveReachesTheFileThroughTheParentAfterItReturns) {
    insertClipping(*main_, "C-1");
    ASSERT_TRUE(main_->save().ok());
    waitForParent();
    EXPECT_EQ(storedClippingIDs(), std::set<std::string>{"C-1"});
    EXPECT_EQ(parentSaveSizes_, std::vector<size_t>{1});
}

TEST_F(TLDatabaseManagerContextsTest, TheBracketHoldsSavesInTheParentAndItsFirstEndWritesThemOnce) {
    manager_->beginUpdates();
    manager_->beginUpdates();  // a single flag, not a count
    for (const char* id : {"C-1", "C-2", "C-3"}) {
        insertClipping(*main_, id);
        ASSERT_TRUE(main_->save().ok());
    }
    // The three saves reached the parent, which holds them unsaved, so the file is still empty.
    waitForParent();
    EXPECT_TRUE(parentHasChanges());
    EXPECT_TRUE(storedClippingIDs().empty());

    // The first end clears the flag and writes all three in one parent save: sizes {3}.
    manager_->endUpdates();
    EXPECT_FALSE(manager_->batchUpdates());
    waitForParent();
    EXPECT_EQ(storedClippingIDs(), (std::set<std::string>{"C-1", "C-2", "C-3"}));
    EXPECT_EQ(parentSaveSizes_, std::vector<size_t>{3});  // one save: one transaction

    manager_->endUpdates();  // nothing left: no save
    waitForParent();
    EXPECT_EQ(parentSaveSizes_.size(), 1u);
}

TEST_F(TLDatabaseManagerContextsTest, ABracketLeftOpenStillWritesEachSaveWithinItsInterval) {
    // A crash or kill while a sync operation holds the bracket open loses
    // only what was saved in the last interval.
    const double interval = TLDatabaseManager::kBracketWriteInterval;
    // The timed write reaches the file through a global queue and the parent's.
    auto storedWithin = [this](const std::set<std::string>& expected) {
        // Polls up to 100 × 50 ms, five seconds, since the write crosses threads outside this
        // test's control.
        for (int i = 0; i < 100 && storedClippingIDs() != expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return storedClippingIDs() == expected;
    };
    // Trace: the first save at t=0 makes a write due at one interval. At 0.9 the second save joins
    // it, so the file is still empty. At 1.0 both land in one parent save of 2.
    manager_->beginUpdates();
    insertClipping(*main_, "C-1");
    ASSERT_TRUE(main_->save().ok());
    dispatch::Clock::advance(interval * 0.9);
    insertClipping(*main_, "C-2");  // rides on the write already due
    ASSERT_TRUE(main_->save().ok());
    waitForParent();
    EXPECT_TRUE(storedClippingIDs().empty());
    dispatch::Clock::advance(interval * 0.1);
    EXPECT_TRUE(storedWithin({"C-1", "C-2"}));
    EXPECT_TRUE(manager_->batchUpdates());

    // The next save in the same bracket gets a write of its own.
    insertClipping(*main_, "C-3");
    ASSERT_TRUE(main_->save().ok());
    // C-3 gets a new write one interval later. By endUpdates the parent has nothing left, so saves
    // are {2, 1}.
    dispatch::Clock::advance(interval);
    EXPECT_TRUE(storedWithin({"C-1", "C-2", "C-3"}));
    manager_->endUpdates();
    waitForParent();
    EXPECT_EQ(parentSaveSizes_, (std::vector<size_t>{2, 1}));  // nothing left for the end
}

// Defaults keys equal to object IDs. The save that inserts C-new, updates C-changed and deletes
// C-deleted must remove those three keys. It keeps L-1, whose list changed, and C-other, which no
// save touched.
TEST_F(TLDatabaseManagerContextsTest, TheWillSaveHookDropsTheKeysOfInsertedUpdatedAndDeletedClippings) {
    auto changed = insertClipping(*main_, "C-changed");
    auto deleted = insertClipping(*main_, "C-deleted");
    auto list = std::static_pointer_cast<List>(main_->insertNewObject(List::kEntityName));
    list->setListID("L-1");
    // This first save happens before the keys are set, so its hook has nothing to remove.
    ASSERT_TRUE(main_->save().ok());
    for (const char* key : {"C-new", "C-changed", "C-deleted", "L-1", "C-other"})
        defaults_->setObject(foundation::PlistValue(true), key);

    insertClipping(*main_, "C-new");
    changed->setText("new text");
    main_->deleteObject(deleted);
    list->setName("Work");  // a list's save removes nothing
    ASSERT_TRUE(main_->save().ok());
    for (const char* key : {"C-new", "C-changed", "C-deleted"})
        EXPECT_TRUE(defaults_->objectForKey(key).isNull()) << key;
    for (const char* key : {"L-1", "C-other"}) EXPECT_FALSE(defaults_->objectForKey(key).isNull()) << key;
}

TEST_F(TLDatabaseManagerContextsTest, OnlyTheMainContextsSavesRunTheHooks) {
    defaults_->setObject(foundation::PlistValue(true), "C-child");
    // A private-queue child of main: its save goes into main only, so the key stays and the parent
    // has nothing.
    auto child = std::make_shared<Context>(store::ConcurrencyType::PrivateQueue);
    child->performBlockAndWait([&] {
        child->setParentContext(main_);
        insertClipping(*child, "C-child");
        EXPECT_TRUE(child->save().ok());
    });
    waitForParent();
    EXPECT_FALSE(defaults_->objectForKey("C-child").isNull());
    EXPECT_FALSE(parentHasChanges());
    EXPECT_TRUE(main_->hasChanges());

    // The parent's own save pushes nothing further either.
    ASSERT_TRUE(main_->save().ok());
    waitForParent();
    // Main's save runs the hook on the pushed insert and reaches the parent as one save with one
    // insert.
    EXPECT_TRUE(defaults_->objectForKey("C-child").isNull());
    EXPECT_EQ(parentSaveSizes_, std::vector<size_t>{1});
}

class InsertionRecorder : public FRFetchedResultsControllerDelegate {
public:
    void controller(FRFetchedResultsController&, const std::shared_ptr<store::ManagedObject>& object, uint64_t,
                    FRFetchedResultsChangeType type, uint64_t newIndex) override {
        // Only inserts record an ID, but every change records its new index.
        if (type == FRFetchedResultsChangeType::Insert) inserted.push_back(object->valueForKey("clippingID").string());
        insertedAt.push_back(newIndex);
        // Once a callback runs off the main thread, this stays false.
        onMainThread = onMainThread && foundation::isMainThread();
    }
    bool implementsControllerDidChangeObject() const override { return true; }
    std::vector<std::string> inserted;
    std::vector<uint64_t> insertedAt;
    bool onMainThread = true;
};

TEST_F(TLDatabaseManagerContextsTest, AChildContextsInsertReachesTheMainContextsControllerOnTheMainThread) {
    insertClipping(*main_, "C-old")->setTavloDate(foundation::Date(100));
    ASSERT_TRUE(main_->save().ok());
    auto request = std::make_shared<store::FetchRequest>(Clipping::kEntityName);
    // Descending by date: C-imported (200) must be expected at index 0, ahead of C-old (100).
    request->sortDescriptors = {{"tavloDate", false}};
    FRFetchedResultsController controller(main_, request);
    InsertionRecorder delegate;
    controller.setDelegate(&delegate);
    ASSERT_TRUE(controller.performFetch());

    // The sync engine's import shape: a private child of the main context.
    auto importer = std::make_shared<Context>(store::ConcurrencyType::PrivateQueue);
    // Atomic since the importer's queue writes it while the test thread reads it.
    std::atomic<bool> saved{false};
    importer->performBlock([&] {
        importer->setParentContext(main_);
        insertClipping(*importer, "C-imported")->setTavloDate(foundation::Date(200));
        EXPECT_TRUE(importer->save().ok());
        saved = true;
    });
    // Pumps the main queue so main-context work can run, yielding when nothing ran; the cap of
    // 100000 rounds stops a hang.
    for (int i = 0; i < 100000 && !saved; ++i)
        if (dispatch::MainQueue::runUntilIdle() == 0) std::this_thread::yield();
    ASSERT_TRUE(saved);
    EXPECT_EQ(delegate.inserted, std::vector<std::string>{"C-imported"});
    EXPECT_EQ(delegate.insertedAt, std::vector<uint64_t>{0});
    EXPECT_TRUE(delegate.onMainThread);
    // The controller holds both the old and the imported clipping.
    EXPECT_EQ(controller.count(), 2u);
}

TEST_F(TLDatabaseManagerContextsTest, QuittingWithAnOpenBracketWritesWhatItHeld) {
    // QCoreApplication allows one instance per process, so a test already running under one cannot
    // make its own.
    if (QCoreApplication::instance()) GTEST_SKIP() << "needs its own application";
    manager_->beginUpdates();
    insertClipping(*main_, "C-held");
    ASSERT_TRUE(main_->save().ok());
    waitForParent();
    ASSERT_TRUE(storedClippingIDs().empty());
    {
        // argc and argv outlive the application, which Qt requires.
        int argc = 1;
        char arg0[] = "test";
        char* argv[] = {arg0};
        QCoreApplication application(argc, argv);
        ASSERT_TRUE(manager_->installTerminationHook());
        // A zero-delay quit runs once exec starts its loop, so the hook's write happens during
        // that quit.
        QTimer::singleShot(0, &application, &QCoreApplication::quit);
        EXPECT_EQ(application.exec(), 0);
    }
    // Written by the time the application's loop has returned.
    EXPECT_EQ(storedClippingIDs(), std::set<std::string>{"C-held"});
    // After the application is destroyed, installing the hook fails.
    EXPECT_FALSE(manager_->installTerminationHook());  // no application any more
}

TEST_F(TLDatabaseManagerContextsTest, LooksUpClippingsAndListsByIdentifier) {
    insertClipping(*main_, "C-1");
    insertClipping(*main_, "C-2");
    auto list = std::static_pointer_cast<List>(main_->insertNewObject(List::kEntityName));
    list->setListID("L-1");
    ASSERT_TRUE(main_->save().ok());
    // A missing ID is simply absent from the map: 3 asked, 2 returned.
    auto clippings = manager_->clippingsWithIDs({"C-1", "C-2", "C-missing"});
    EXPECT_EQ(clippings.size(), 2u);
    EXPECT_EQ(clippings.at("C-2")->clippingID(), "C-2");
    EXPECT_EQ(manager_->listsWithIDs({"L-1"}).size(), 1u);
    // The lookup returns the same object the main context inserted, and a lookup by ID covers both
    // lists and clippings.
    EXPECT_EQ(manager_->managedObjectWithID("L-1"), list);
    EXPECT_EQ(std::dynamic_pointer_cast<Clipping>(manager_->managedObjectWithID("C-1"))->clippingID(), "C-1");
    EXPECT_EQ(manager_->managedObjectWithID("C-none"), nullptr);
}

TEST_F(TLDatabaseManagerContextsTest, WithoutAModelTheMainContextHasNoStore) {
    // Only two configuration fields are given; the rest keep their defaults.
    TLDatabaseManager missing({container_ / "Missing.momd", container_});
    EXPECT_EQ(missing.parentManagedObjectContext(), nullptr);
    auto context = missing.managedObjectContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(context->parentContext(), nullptr);
    // A main context still exists, but with no store behind it, fetch and save both fail.
    EXPECT_FALSE(context->fetch(store::FetchRequest(Clipping::kEntityName)).ok());
    EXPECT_FALSE(context->save().ok());
}

}  // namespace
