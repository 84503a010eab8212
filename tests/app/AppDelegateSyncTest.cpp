// The sync engine's life under the application delegate, with fake engines and
// the virtual clock, and other devices' settings reaching the settings suite
// through the key-value store.
#include <gtest/gtest.h>

#include <thread>

#include "app/AppDelegate.h"
#include "ViewController/TLClippingsViewController.h"
#include "hotkeys/HKShortcutBinder.h"
#include "kit/TLAccountHistoryLimit.h"
#include "kit/TLCloudKitSyncManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/cloud/Configuration.h"
#include "platform/cloud/MemoryKeyValueStore.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainQueue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/store/Context.h"
#include "tests/support/FakeStatusItem.h"
#include "tests/support/FakeUserNotificationCenter.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"

namespace {

using foundation::PlistValue;
using Store = cloud::UbiquitousKeyValueStore;
using Lines = std::vector<std::string>;

// An engine that records what it is asked, in one log shared by all engines,
// and keeps its completions for the test to run.
class FakeEngine : public TLCloudKitSyncManager {
public:
    // Each engine carries a number and records into the fixture's shared log, so that log must
    // outlive every call the engine records. Its lines read as "<number> <what>", which lets one
    // log show the order of calls across a replaced engine and its successor.
    FakeEngine(int number, Lines& log) : number_(number), log_(log) {}
    // The " (stored)" suffix is added only when the delegate already holds this engine as its sync
    // manager when the start is asked for. A plain "1 start context" therefore shows the delegate
    // stores the engine after starting it.
    void startCloudKitSync(std::shared_ptr<store::Context> context) override {
        bool stored = AppDelegate::shared() && AppDelegate::shared()->syncManager().get() == this;
        record(std::string("start ") + (context ? "context" : "none") + (stored ? " (stored)" : ""));
    }
    // A non-null context logs "bind" and a null one logs "unbind". The enable path is seen through
    // "bind", and dropping or replacing an engine is seen through "unbind".
    void setManagedObjectContext(std::shared_ptr<store::Context> context) override {
        record(context ? "bind" : "unbind");
    }
    // The completion is kept, not run, so the test decides when and how the zone check answers. A
    // later check overwrites the kept one.
    void checkServerForTavloRecordZone(std::function<void(bool)> completion) override {
        record("check");
        zoneCheck = std::move(completion);
    }
    // Logs the zone's name, which the enable tests expect as "create Tavlo Zone". The completion
    // is kept for the test to answer, like the zone check.
    void createTavloRecordZone(const cloud::RecordZoneID& zone, std::function<void(bool)> completion) override {
        record("create " + zone.zoneName);
        zoneCreation = std::move(completion);
    }
    void runCloudKitDiagnostics() override { record("diagnostics"); }
    // Unlike the zone calls, a fetch answers at once with false, so a fetch shows up in the log as
    // soon as it is asked for.
    void fetchChangesFromCloudKitWithCompletion(std::function<void(bool)> completion) override {
        record("fetch");
        completion(false);
    }

    // Both stay empty until the delegate asks. Calling an empty std::function throws, which is why
    // the zone-creation answer is asserted present before it is run.
    std::function<void(bool)> zoneCheck;
    std::function<void(bool)> zoneCreation;

private:
    // For example, engine 2 asked to bind records "2 bind".
    void record(const std::string& what) { log_.push_back(std::to_string(number_) + " " + what); }
    int number_;
    Lines& log_;
};

class AppDelegateSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With virtual time, timers fire only when a test advances the clock. This is how the
        // one-second sync start is placed before or after a check.
        dispatch::Clock::useVirtualTime();
        // The delegate's key-value store is the in-memory one, so tests can simulate changes from
        // other devices.
        Store::setDefaultStore(store_);
        auto& center = foundation::NotificationCenter::defaultCenter();
        // One observer per shared setting, keyed by the setting's name. Each posting becomes
        // "<key> <value>", or "<key> nil" when it carries no value.
        for (const char* key : {TLUserDefaultsClipboardSize, TLUserDefaultsCopyTemplates, TLUserDefaultsRecentSearches,
                                TLUserDefaultsSyncEnabled, TLApplicationRules})
            tokens_.push_back(center.addObserver(key, nullptr, [this](const foundation::Notification& n) {
                std::string line =
                    n.name + " " + (n.valueAs<PlistValue>() ? n.valueAs<PlistValue>()->description() : "nil");
                // A posting delivered off the main thread gets a mark. Every expected line lacks
                // the mark, so the tests also check that these notifications come on the main
                // thread.
                if (!dispatch::Queue::main()->isCurrent()) line += " (off the main thread)";
                posted_.push_back(line);
            }));
    }
    void TearDown() override {
        // The delegate goes first, while the virtual clock and the memory store are still
        // installed. After it the process-wide hotkey binder, the observers, the default store and
        // the clock are reset.
        delegate_.reset();
        HKShortcutBinder::resetSharedBinderForTesting();
        for (auto token : tokens_) foundation::NotificationCenter::defaultCenter().removeObserver(token);
        Store::setDefaultStore(nullptr);
        dispatch::Clock::useRealTime();
    }

    static std::shared_ptr<foundation::UserDefaults> suite() { return foundation::UserDefaults::applicationGroup(); }
    // An installation past its first launch, whose table would switch sync off.
    static void setSync(bool on) {
        // The suite is written to its file before launch, so the launch reads these two values.
        suite()->setBool(true, TLUserDefaultsInitialized);
        suite()->setBool(on, TLUserDefaultsSyncEnabled);
        suite()->synchronize();
    }

    AppDelegate& launch() {
        AppDelegate::Environment environment;
        // Every launch gets a fake tray item, no pasteboard manager or general pasteboard, the
        // fake notification centre, no file loggers and the fixture's own context.
        environment.makeStatusItem = [](double length) {
            return std::make_shared<testsupport::FakeStatusItem>(length);
        };
        environment.pasteboardManager = [] { return nullptr; };
        environment.generalPasteboard = [] { return nullptr; };
        environment.userNotificationCenter = [this] { return notifications_; };
        environment.addFileLoggers = [] {};
        environment.managedObjectContext = [this] { return context_; };
        // Engines are numbered 1, 2, … in the order the delegate asks for them. The fixture keeps
        // each one, so it stays reachable after the delegate lets it go, and its reference count
        // can be checked.
        environment.makeSyncManager = [this] {
            auto engine = std::make_shared<FakeEngine>(int(engines_.size()) + 1, log_);
            engines_.push_back(engine);
            return engine;
        };
        // Assigning replaces, and so destroys, any delegate left by an earlier launch in the same
        // test.
        delegate_ = std::make_unique<AppDelegate>(std::move(environment));
        delegate_->applicationDidFinishLaunching();
        return *delegate_;
    }
    // A launch with sync on, past the sync start, where the history limit is
    // settled with the account; from then on other devices' limits come in.
    AppDelegate& launchSettled() {
        AppDelegate& delegate = launch();
        // 1.01 s lies just past the sync start: at 0.99 s no engine exists yet, and at 1.01 s
        // there is one.
        dispatch::Clock::advance(1.01);
        drain();
        // Postings made during launch and the settling are dropped, so a test sees only what its
        // own change brings.
        posted_.clear();
        return delegate;
    }
    static void post(const char* name) { foundation::NotificationCenter::defaultCenter().post(name); }
    // Runs work queued on the main queue until none is left, which is where the delegate applies
    // what arrives from elsewhere.
    static void drain() { dispatch::MainQueue::runUntilIdle(); }
    // Every manager the delegate can hold comes from makeSyncManager here, so the cast is to a
    // FakeEngine. The result is null when no engine is held.
    FakeEngine* held() { return static_cast<FakeEngine*>(delegate_->syncManager().get()); }

    // The suite as written to its file.
    PlistValue::Dictionary settingsFile() {
        auto data = foundation::Data::contentsOfFile(suite()->filePath());
        // A missing file, a parse failure or a root that is not a dictionary all give an empty
        // dictionary. Any lookup then finds nothing.
        if (!data.ok()) return {};
        auto value = foundation::PropertyList::read(data.value().span());
        return value.ok() && value.value().asDictionary() ? *value.value().asDictionary() : PlistValue::Dictionary{};
    }

    // The cloud settings as tavlo-cloud use writes them: an embedded account in the home.
    void useAccount(const std::string& name) {
        // The backend, a folder inside the temporary home and the account name are written to the
        // cloud configuration's own suite and flushed. Configuration::read() then reflects the new
        // account.
        auto cloudSuite = foundation::UserDefaults::suite(cloud::Configuration::kSuiteName);
        cloudSuite->setObject(PlistValue(std::string(cloud::Configuration::kEmbeddedBackend)),
                              cloud::Configuration::kBackendKey);
        cloudSuite->setObject(PlistValue((home_.root() / "cloud").string()), cloud::Configuration::kFolderKey);
        cloudSuite->setObject(PlistValue(name), cloud::Configuration::kAccountKey);
        cloudSuite->synchronize();
    }

    // Declared first, so it is constructed before and destroyed after every other member.
    testsupport::TempHome home_;
    std::shared_ptr<testsupport::FakeUserNotificationCenter> notifications_ =
        std::make_shared<testsupport::FakeUserNotificationCenter>();
    std::shared_ptr<cloud::MemoryKeyValueStore> store_ = std::make_shared<cloud::MemoryKeyValueStore>();
    // A main-queue context, handed to each launch as the managed object context.
    std::shared_ptr<store::Context> context_ = std::make_shared<store::Context>(store::ConcurrencyType::MainQueue);
    std::unique_ptr<AppDelegate> delegate_;
    std::vector<std::shared_ptr<FakeEngine>> engines_;
    Lines log_;
    Lines posted_;
    std::vector<foundation::NotificationCenter::Token> tokens_;
};

// MARK: The engine's life

TEST_F(AppDelegateSyncTest, SyncOffAtLaunchMakesNoEngine) {
    launch();
    // Five seconds is far past the one-second start, so no engine will come later either.
    dispatch::Clock::advance(5);
    EXPECT_TRUE(engines_.empty());
    EXPECT_EQ(delegate_->syncManager(), nullptr);
}

TEST_F(AppDelegateSyncTest, SyncOnAtLaunchStartsOneEngineOneSecondLaterAndStoresItAfterStarting) {
    setSync(true);
    launch();
    // 0.99 s and then 0.02 s straddle the one-second start. The log line without " (stored)" shows
    // the engine was stored only after it started.
    dispatch::Clock::advance(0.99);
    EXPECT_TRUE(engines_.empty());
    dispatch::Clock::advance(0.02);
    ASSERT_EQ(engines_.size(), 1u);
    EXPECT_EQ(log_, Lines{"1 start context"});
    EXPECT_EQ(held(), engines_[0].get());
    // Advancing further makes no second engine, so the start is scheduled once.
    dispatch::Clock::advance(5);
    EXPECT_EQ(engines_.size(), 1u);
}

TEST_F(AppDelegateSyncTest, APushFetchesThroughTheEngineHeldOnlyWhileSyncIsOn) {
    setSync(true);
    launch();
    delegate_->applicationDidReceiveRemoteNotification({});  // no engine yet
    drain();
    EXPECT_TRUE(log_.empty());
    dispatch::Clock::advance(1.01);
    delegate_->applicationDidReceiveRemoteNotification({});
    drain();
    EXPECT_EQ(log_, (Lines{"1 start context", "1 fetch"}));
    // The engine is still held, since no disable is posted, yet the push no longer fetches. The
    // flag itself is read on each push.
    setSync(false);
    delegate_->applicationDidReceiveRemoteNotification({});
    drain();
    EXPECT_EQ(log_.size(), 2u);
}

TEST_F(AppDelegateSyncTest, ThePanelsSyncNowFetchesThroughTheEngineHeld) {
    setSync(true);
    launch();
    // The window's content controller must be the clippings panel, or the test stops here.
    auto* panel = dynamic_cast<TLClippingsViewController*>(delegate_->tavloWindowController()->contentViewController());
    ASSERT_NE(panel, nullptr);
    panel->syncWithiCloud();  // no engine yet
    drain();
    EXPECT_TRUE(log_.empty());
    dispatch::Clock::advance(1.01);
    panel->syncWithiCloud();
    drain();
    EXPECT_EQ(log_, (Lines{"1 start context", "1 fetch"}));
}

TEST_F(AppDelegateSyncTest, EnablingStoresANewEngineAtOnceAndFollowsTheZoneCheck) {
    struct Row {
        const char* name;
        // Only the first answer is used when the zone is found. Otherwise the second answers the
        // zone creation.
        std::vector<bool> answers;  // the zone check's, then the creation's
        Lines expected;
    };
    const Row rows[] = {
        {"zone found", {true}, {"1 bind", "1 check", "1 diagnostics"}},
        {"zone created", {false, true}, {"1 bind", "1 check", "1 create Tavlo Zone", "1 diagnostics"}},
        {"creation failed", {false, false}, {"1 bind", "1 check", "1 create Tavlo Zone"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty log and engine list, so engine numbering restarts at 1 and
        // the expected lines can all read "1 …".
        engines_.clear();
        log_.clear();
        setSync(true);
        launch();
        // There is no "start" in the expected lines: enabling binds the context and checks the
        // zone, and the clock is never advanced to the launch's sync start.
        post(TLSyncManagerEnableSyncNotification);
        ASSERT_EQ(engines_.size(), 1u);
        EXPECT_EQ(held(), engines_[0].get()) << "stored before any answer";
        // The answer may queue its continuation on the main queue, so the queue is drained before
        // the log is compared.
        engines_[0]->zoneCheck(row.answers[0]);
        drain();
        if (row.answers.size() > 1) {
            ASSERT_TRUE(engines_[0]->zoneCreation);
            engines_[0]->zoneCreation(row.answers[1]);
            drain();
        }
        EXPECT_EQ(log_, row.expected);
        EXPECT_EQ(held(), engines_[0].get()) << "the engine stays, whatever the zone";
        // The delegate of this row is destroyed before the next row launches a new one.
        delegate_.reset();
        setSync(false);
    }
}

TEST_F(AppDelegateSyncTest, EnablingWhileTheFlagReadsOffDoesNothing) {
    // Without setSync the first-run table leaves sync off, so the enable notification meets a flag
    // that reads off.
    launch();
    post(TLSyncManagerEnableSyncNotification);
    EXPECT_TRUE(engines_.empty());
}

TEST_F(AppDelegateSyncTest, DisablingDropsAndUnbindsTheEngineOnlyOnceTheFlagIsOff) {
    setSync(true);
    launch();
    post(TLSyncManagerEnableSyncNotification);
    // The first disable arrives while the flag still reads on and is ignored.
    post(TLSyncManagerDidDisableSyncNotification);
    EXPECT_EQ(held(), engines_[0].get()) << "the flag still reads on";
    setSync(false);
    post(TLSyncManagerDidDisableSyncNotification);
    EXPECT_EQ(delegate_->syncManager(), nullptr);
    EXPECT_EQ(log_, (Lines{"1 bind", "1 check", "1 unbind"}));
    // A count of 1 means the delegate kept no other reference once it dropped the engine.
    EXPECT_EQ(engines_[0].use_count(), 1) << "only the test holds it";
}

TEST_F(AppDelegateSyncTest, ALateCompletionReachesOnlyTheEngineHeldWhenItRuns) {
    setSync(true);
    launch();
    post(TLSyncManagerEnableSyncNotification);
    post(TLSyncManagerEnableSyncNotification);  // replaces the first
    ASSERT_EQ(engines_.size(), 2u);
    EXPECT_EQ(held(), engines_[1].get());
    // The first engine's late answer leads to diagnostics on engine 2. A completion acts on
    // whichever engine is held when it runs, not on the one that asked.
    engines_[0]->zoneCheck(true);
    drain();
    EXPECT_EQ(log_, (Lines{"1 bind", "1 check", "1 unbind", "2 bind", "2 check", "2 diagnostics"}));

    // Dropped altogether: a completion then reaches nobody.
    log_.clear();
    setSync(false);
    post(TLSyncManagerDidDisableSyncNotification);
    // A "not found" answer would otherwise lead to a zone creation. With no engine held, nothing
    // follows it in the log.
    engines_[1]->zoneCheck(false);
    drain();
    EXPECT_EQ(log_, Lines{"2 unbind"});
}

TEST_F(AppDelegateSyncTest, AnEngineStartedAtLaunchIsReplacedAndUnboundWhenSyncIsSwitchedOnAgain) {
    setSync(true);
    launch();
    dispatch::Clock::advance(1.01);
    post(TLSyncManagerEnableSyncNotification);
    // The launch's engine is started, then unbound when the enable replaces it with engine 2.
    EXPECT_EQ(log_, (Lines{"1 start context", "1 unbind", "2 bind", "2 check"}));
}

TEST_F(AppDelegateSyncTest, AnotherAccountChosenWhileQuitIsASwitchOnWithItAtLaunch) {
    setSync(true);
    useAccount("first");
    // The stored sync account is the first account's identity, and the stored change token belongs
    // to that account.
    suite()->setObject(PlistValue(cloud::Configuration::read().accountIdentity()), TLUserDefaultsSyncAccount);
    suite()->setObject(PlistValue(foundation::Data::fromString("first's token")),
                       TLUserDefaultsCloudKitServerChangeToken);
    useAccount("second");
    drain();
    launch();
    dispatch::Clock::advance(1.01);
    // Not the launch pass over the first account's token: the engine of a
    // switch-on, once the new account answered.
    ASSERT_TRUE(testsupport::waitUntil([&] { return log_.size() >= 2; }));
    EXPECT_EQ(log_, (Lines{"1 bind", "1 check"}));
    // A switch-on over a new account drops the old account's change token, records the new
    // identity and leaves sync on.
    EXPECT_TRUE(suite()->objectForKey(TLUserDefaultsCloudKitServerChangeToken).isNull());
    EXPECT_EQ(suite()->stringForKey(TLUserDefaultsSyncAccount), cloud::Configuration::read().accountIdentity());
    EXPECT_TRUE(suite()->boolForKey(TLUserDefaultsSyncEnabled));
}

TEST_F(AppDelegateSyncTest, AZoneGoneTellsTheUserInANotification) {
    launch();
    // The message travels as the notification's value and becomes the delivered notification's
    // body.
    foundation::Notification gone{TLSyncManagerZoneGoneNotification, nullptr, {}, {}};
    gone.value = std::string("Sync is now off on this computer too");
    foundation::NotificationCenter::defaultCenter().post(gone);
    // The fake centre records "remove all" before the delivery, so earlier notifications are
    // cleared first.
    EXPECT_EQ(notifications_->events,
              (Lines{"remove all", "deliver Tavlo - Sync Switched Off | Sync is now off on this computer too"}));
}

// MARK: Settings from other devices

TEST_F(AppDelegateSyncTest, WithSyncOffAChangeFromTheStoreChangesNothing) {
    launch();
    store_->simulateExternalChange(Store::kServerChange, {{TLUserDefaultsClipboardSize, PlistValue(int64_t(50))}});
    drain();
    // 100 is the first-run limit, which the store's 50 must not replace while sync is off.
    EXPECT_EQ(suite()->integerForKey(TLUserDefaultsClipboardSize), 100);
    EXPECT_TRUE(posted_.empty());
}

TEST_F(AppDelegateSyncTest, OnlyServerFirstSyncAndAccountChangesAreMirrored) {
    setSync(true);
    launchSettled();
    struct Row {
        std::optional<int64_t> reason;
        bool mirrored;
    };
    int64_t limit = 1000;  // above this device's: taken without a person's mark
    // Reasons are given as raw numbers: 0, 1 and 3 are mirrored, while 2, 7 and a missing reason
    // are not.
    for (Row row : {Row{0, true}, Row{1, true}, Row{2, false}, Row{3, true}, Row{7, false}, Row{std::nullopt, false}}) {
        SCOPED_TRACE(row.reason ? *row.reason : -1);
        posted_.clear();
        // Each row gets a fresh limit (1001, 1002, …). A mirrored row cannot pass on an earlier
        // row's value, and an unmirrored row's inequality is meaningful.
        ++limit;
        store_->setObject(PlistValue(limit), TLUserDefaultsClipboardSize);
        // The change is posted by hand, not simulated, so a row can pick any reason or leave the
        // reason key out.
        foundation::Notification change{Store::kDidChangeExternallyNotification, store_.get(), {}, {}};
        if (row.reason) change.userInfo[Store::kChangeReasonKey] = *row.reason;
        change.userInfo[Store::kChangedKeysKey] = std::vector<std::string>{TLUserDefaultsClipboardSize};
        foundation::NotificationCenter::defaultCenter().post(change);
        drain();
        if (row.mirrored) {
            EXPECT_EQ(suite()->integerForKey(TLUserDefaultsClipboardSize), limit);
            EXPECT_EQ(posted_, Lines{std::string(TLUserDefaultsClipboardSize) + " " + std::to_string(limit)});
            // The mirrored value must also reach the suite's file, not only the process's copy.
            EXPECT_EQ(settingsFile()[TLUserDefaultsClipboardSize].asInteger(), limit) << "synchronised";
        } else {
            EXPECT_NE(suite()->integerForKey(TLUserDefaultsClipboardSize), limit);
            EXPECT_TRUE(posted_.empty());
        }
    }
}

TEST_F(AppDelegateSyncTest, AKeyRemovedFromTheStoreLeavesTheSuiteAndItsNotificationCarriesNil) {
    setSync(true);
    launch();
    suite()->setObject(PlistValue(std::vector<std::string>{"old"}), TLUserDefaultsRecentSearches);
    // An empty PlistValue stands for a key removed from the store.
    store_->simulateExternalChange(Store::kServerChange, {{TLUserDefaultsRecentSearches, PlistValue()}});
    drain();
    EXPECT_TRUE(suite()->objectForKey(TLUserDefaultsRecentSearches).isNull());
    EXPECT_EQ(posted_, Lines{std::string(TLUserDefaultsRecentSearches) + " nil"});
    // The removal is written through: the file no longer holds the key at all.
    EXPECT_EQ(settingsFile().count(TLUserDefaultsRecentSearches), 0u);
}

TEST_F(AppDelegateSyncTest, AChangeAnnouncedOnAWorkerThreadIsAppliedOnTheMainThread) {
    setSync(true);
    launchSettled();
    store_->setObject(PlistValue(int64_t(420)), TLUserDefaultsClipboardSize);
    std::thread worker([this] {
        foundation::Notification change{Store::kDidChangeExternallyNotification, store_.get(), {}, {}};
        change.userInfo[Store::kChangeReasonKey] = int64_t(Store::kServerChange);
        change.userInfo[Store::kChangedKeysKey] = std::vector<std::string>{TLUserDefaultsClipboardSize};
        foundation::NotificationCenter::defaultCenter().post(change);
    });
    // The posting is finished once the worker is joined, yet the suite is unchanged. The delegate
    // only queued the work on the main queue.
    worker.join();
    EXPECT_NE(suite()->integerForKey(TLUserDefaultsClipboardSize), 420) << "nothing on the worker";
    drain();
    EXPECT_EQ(suite()->integerForKey(TLUserDefaultsClipboardSize), 420);
    // The line carries no off-main mark, so the key's own notification is also posted from the
    // main thread.
    EXPECT_EQ(posted_, Lines{std::string(TLUserDefaultsClipboardSize) + " 420"});
}

TEST_F(AppDelegateSyncTest, KeysTheStoreDoesNotShareAndValuesOfTheWrongTypeChangeNothing) {
    setSync(true);
    launch();
    // One snapshot serves all rows. A row that changed anything would also fail every later row.
    auto before = suite()->dictionaryRepresentation();
    PlistValue::Dictionary noFormat{{TLUserDefaultsTemplateName, PlistValue("x")}};
    // Wrong types or ranges for shared keys, a template without a format, searches that are not
    // strings, the sync switch, the application rules and a key the app does not know all leave
    // the suite alone.
    const std::pair<const char*, PlistValue> rows[] = {
        {TLUserDefaultsClipboardSize, PlistValue("50")},
        {TLUserDefaultsClipboardSize, PlistValue(int64_t(-1))},
        {TLUserDefaultsCopyTemplates, PlistValue("{text}")},
        {TLUserDefaultsCopyTemplates, PlistValue(PlistValue::Array{PlistValue(noFormat)})},
        {TLUserDefaultsRecentSearches, PlistValue(PlistValue::Array{PlistValue(int64_t(1))})},
        {TLUserDefaultsSyncEnabled, PlistValue(false)},
        {TLApplicationRules, PlistValue(PlistValue::Array{})},
        {"SomeoneElsesKey", PlistValue("value")},
    };
    for (const auto& [key, value] : rows) {
        SCOPED_TRACE(key);
        store_->simulateExternalChange(Store::kServerChange, {{key, value}});
        drain();
        EXPECT_EQ(suite()->dictionaryRepresentation(), before);
        EXPECT_TRUE(posted_.empty());
    }
}

TEST_F(AppDelegateSyncTest, ChangedKeysAreTakenInOrderWithTheirValues) {
    setSync(true);
    launchSettled();
    PlistValue templates(PlistValue::Array{PlistValue(PlistValue::Dictionary{
        {TLUserDefaultsTemplateName, PlistValue("Plain")}, {TLUserDefaultsTemplateFormat, PlistValue("{text}")}})});
    // An account change with three keys, in this order. The sync switch is among them and must be
    // skipped.
    store_->simulateExternalChange(Store::kAccountChange, {{TLUserDefaultsCopyTemplates, templates},
                                                           {TLUserDefaultsSyncEnabled, PlistValue(false)},
                                                           {TLUserDefaultsClipboardSize, PlistValue(500.0)}});
    drain();
    EXPECT_EQ(suite()->objectForKey(TLUserDefaultsCopyTemplates), templates);
    // 500.0 arrives as a real number and is stored as the integer 500.
    EXPECT_EQ(suite()->objectForKey(TLUserDefaultsClipboardSize), PlistValue(int64_t(500))) << "stored as an integer";
    EXPECT_TRUE(suite()->boolForKey(TLUserDefaultsSyncEnabled));
    // Two postings, in the order the keys came, with the skipped sync switch between them posting
    // nothing.
    ASSERT_EQ(posted_.size(), 2u);
    // The templates' description is long, so only the line's prefix, the key name, is compared.
    EXPECT_EQ(posted_[0].rfind(TLUserDefaultsCopyTemplates, 0), 0u);
    EXPECT_EQ(posted_[1], std::string(TLUserDefaultsClipboardSize) + " 500");
}

// The account's limit was lowered by a person while this device was off: the
// store's first exchange brings it before the sync start, and it is taken
// once, when the limit is settled after the engine started (so the trim's
// deletions reach the account), not when it arrives.
TEST_F(AppDelegateSyncTest, AtLaunchTheLimitIsSettledAfterTheEngineStarts) {
    setSync(true);
    suite()->setInteger(100, TLUserDefaultsClipboardSize);
    launch();
    // The account's 5 is marked as chosen. Unlike a raised limit, a limit below this device's 100
    // is taken only with that mark.
    store_->setObject(PlistValue(int64_t(5)), TLAccountHistoryLimit::kChosenStoreKey);
    store_->simulateExternalChange(Store::kServerChange, {{TLUserDefaultsClipboardSize, PlistValue(int64_t(5))}});
    drain();
    // Before the sync start the lowered limit is neither applied nor posted.
    EXPECT_EQ(suite()->integerForKey(TLUserDefaultsClipboardSize), 100);
    EXPECT_TRUE(posted_.empty());
    dispatch::Clock::advance(1.01);
    drain();
    EXPECT_EQ(log_, Lines{"1 start context"});
    // Once the engine has started, the limit becomes 5 and is posted once.
    EXPECT_EQ(suite()->integerForKey(TLUserDefaultsClipboardSize), 5);
    EXPECT_EQ(posted_, Lines{std::string(TLUserDefaultsClipboardSize) + " 5"});
}

}  // namespace
