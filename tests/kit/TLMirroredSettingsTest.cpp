// Settings shared through the key-value store: the writer's rule (suite,
// notification, then the store only while sync is on), and the account's one
// history limit: lowered only by a person's choice, whatever the order in
// which devices start or its changes arrive.
#include "CaptureFixture.h"

#include "kit/TLAccountHistoryLimit.h"
#include "kit/TLMirroredSettings.h"
#include "kit/TLSyncSwitch.h"
#include "platform/cloud/MemoryKeyValueStore.h"

namespace {

using foundation::PlistValue;
using Store = cloud::UbiquitousKeyValueStore;

class TLMirroredSettingsTest : public capturetest::CaptureFixture {
protected:
    void SetUp() override {
        CaptureFixture::SetUp();
        Store::setDefaultStore(store_);
        token_ = foundation::NotificationCenter::defaultCenter().addObserver(
            TLUserDefaultsCopyTemplates, nullptr, [this](const foundation::Notification& n) {
                posted_.push_back(n.valueAs<PlistValue>() ? *n.valueAs<PlistValue>() : PlistValue());
            });
    }
    void TearDown() override {
        foundation::NotificationCenter::defaultCenter().removeObserver(token_);
        Store::setDefaultStore(nullptr);
        CaptureFixture::TearDown();
    }

    // count clippings, dated as captures, the newest "text 0".
    void saveClippings(int count) {
        for (int age = 0; age < count; ++age) {
            auto c = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
            c->setClippingID(Clipping::makeClippingID());
            c->setText("text " + std::to_string(age));
            c->setTavloDate(foundation::Date(1e6 - age));
            c->setModifiedDate(foundation::Date(1e6 - age));  // as every capture dates it
        }
        ASSERT_TRUE(context_->save().ok());
        ASSERT_EQ(savedClippings().size(), size_t(count));
    }
    void removeAllClippings() {
        for (const auto& clipping : savedClippings()) {
            auto object = context_->existingObjectWithID(clipping->objectID());
            if (object) context_->deleteObject(object.value());
        }
        ASSERT_TRUE(context_->save().ok());
    }
    foundation::Notification storeChange(int64_t reason, const std::string& key) {
        foundation::Notification change{Store::kDidChangeExternallyNotification, store_.get(), {}, {}};
        change.userInfo[Store::kChangeReasonKey] = reason;
        change.userInfo[Store::kChangedKeysKey] = std::vector<std::string>{key};
        return change;
    }

    std::shared_ptr<cloud::MemoryKeyValueStore> store_ = std::make_shared<cloud::MemoryKeyValueStore>();
    std::vector<PlistValue> posted_;
    foundation::NotificationCenter::Token token_ = 0;
};

TEST_F(TLMirroredSettingsTest, AWriteReachesTheStoreOnlyWhileSyncIsOn) {
    PlistValue templates(PlistValue::Array{PlistValue(PlistValue::Dictionary{
        {TLUserDefaultsTemplateName, PlistValue("Plain")}, {TLUserDefaultsTemplateFormat, PlistValue("{text}")}})});
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync);
        posted_.clear();
        TLSettings()->setBool(sync, TLUserDefaultsSyncEnabled);
        TLMirroredSettings::write(TLUserDefaultsCopyTemplates, templates);
        EXPECT_EQ(TLSettings()->objectForKey(TLUserDefaultsCopyTemplates), templates);
        EXPECT_EQ(posted_, std::vector<PlistValue>{templates});
        EXPECT_EQ(store_->objectForKey(TLUserDefaultsCopyTemplates), sync ? templates : PlistValue());
        EXPECT_EQ(store_->synchronizeCount(), sync ? 1 : 0);
    }
    TLMirroredSettings::write(TLUserDefaultsClipboardSize, PlistValue(int64_t(250)));
    EXPECT_EQ(store_->objectForKey(TLUserDefaultsClipboardSize), PlistValue(int64_t(250))) << "a number";
}

TEST_F(TLMirroredSettingsTest, ALimitAPersonLoweredOnAnotherDeviceTrimsTheHistory) {
    TLSettings()->setInteger(0, TLUserDefaultsClipboardSize);
    start();
    saveClippings(100);

    TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
    TLSettings()->setInteger(100, TLUserDefaultsClipboardSize);
    // As another device's General pane writes it.
    store_->setObject(PlistValue(int64_t(50)), TLUserDefaultsClipboardSize);
    store_->setObject(PlistValue(int64_t(50)), TLAccountHistoryLimit::kChosenStoreKey);
    EXPECT_EQ(TLMirroredSettings::applyStoreChange(storeChange(Store::kServerChange, TLUserDefaultsClipboardSize)),
              std::vector<std::string>{TLUserDefaultsClipboardSize});
    EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsClipboardSize), 50);
    EXPECT_TRUE(runUntil([this] { return savedClippings().size() == 50; }));
    auto kept = savedClippings();
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.front()->text(), std::optional<std::string>("text 0")) << "the newest stay";
    // The trim's deletions wait for the account.
    EXPECT_EQ(
        TLSettings()->stringArrayForKey(TLUserDefaultsDeleteTransactions).value_or(std::vector<std::string>{}).size(),
        50u);
}

// Another device's change of the account's limit: a smaller one is taken
// only when a person chose it (the mark equals it); otherwise the larger
// stays on both sides.
TEST_F(TLMirroredSettingsTest, AnotherDevicesLimitIsMergedUnlessAPersonChoseIt) {
    struct Row {
        const char* name;
        PlistValue account, mark;
        int64_t expected;  // this device's and the account's afterwards
        bool taken;
    };
    const Row rows[] = {
        {"lowered by a person", PlistValue(int64_t(50)), PlistValue(int64_t(50)), 50, true},
        {"smaller, no mark", PlistValue(int64_t(50)), PlistValue(), 100, false},
        {"smaller, an older mark", PlistValue(int64_t(50)), PlistValue(int64_t(30)), 100, false},
        {"larger, no mark", PlistValue(int64_t(500)), PlistValue(), 500, true},
        {"removed", PlistValue(), PlistValue(), 100, false},
    };
    TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TLSettings()->setInteger(100, TLUserDefaultsClipboardSize);
        store_->setObject(row.account, TLUserDefaultsClipboardSize);
        store_->setObject(row.mark, TLAccountHistoryLimit::kChosenStoreKey);
        foundation::Notification change = storeChange(Store::kServerChange, TLUserDefaultsClipboardSize);
        change.userInfo[Store::kChangedKeysKey] =
            std::vector<std::string>{TLUserDefaultsClipboardSize, TLAccountHistoryLimit::kChosenStoreKey};
        EXPECT_EQ(TLMirroredSettings::applyStoreChange(change).size(), row.taken ? 1u : 0u);
        EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsClipboardSize), row.expected);
        EXPECT_EQ(store_->objectForKey(TLUserDefaultsClipboardSize), PlistValue(row.expected));
    }
}

TEST_F(TLMirroredSettingsTest, SwitchingOnTakesOnlyWhatAnotherDevicesChangeWouldTake) {
    // The same values reach the suite through another device's change and
    // through the merge when sync is switched on: of the wrong type or range,
    // neither takes them and the suite keeps its own.
    struct Row {
        const char* key;
        PlistValue stored;
        PlistValue expected;  // null: the suite's own stays
    };
    const PlistValue searches(PlistValue::Array{PlistValue("alpha"), PlistValue("beta")});
    const Row rows[] = {
        {TLUserDefaultsClipboardSize, PlistValue(int64_t(500)), PlistValue(int64_t(500))},
        {TLUserDefaultsClipboardSize, PlistValue(250.0), PlistValue(int64_t(250))},
        {TLUserDefaultsClipboardSize, PlistValue("lots"), PlistValue()},
        {TLUserDefaultsClipboardSize, PlistValue(int64_t(-5)), PlistValue()},
        {TLUserDefaultsClipboardSize, PlistValue(2.5), PlistValue()},
        {TLUserDefaultsRecentSearches, searches, searches},
        {TLUserDefaultsRecentSearches, PlistValue("alpha"), PlistValue()},
        {TLUserDefaultsRecentSearches, PlistValue(PlistValue::Array{PlistValue(int64_t(3))}), PlistValue()},
    };
    const PlistValue ownLimit(int64_t(100));
    const PlistValue ownSearches(PlistValue::Array{PlistValue("own")});
    for (bool switchingOn : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(switchingOn ? "switching on: " : "another device: ") + row.key + " " +
                         row.stored.description());
            TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
            TLSettings()->setObject(ownLimit, TLUserDefaultsClipboardSize);
            TLSettings()->setObject(ownSearches, TLUserDefaultsRecentSearches);
            store_->setObject(row.stored, row.key);
            if (switchingOn) {
                TLSyncSwitch::mergeFromKeyValueStore(*store_);
            } else {
                foundation::Notification change{Store::kDidChangeExternallyNotification, store_.get(), {}, {}};
                change.userInfo[Store::kChangeReasonKey] = int64_t(Store::kServerChange);
                change.userInfo[Store::kChangedKeysKey] = std::vector<std::string>{row.key};
                TLMirroredSettings::applyStoreChange(change);
            }
            const PlistValue own = std::string(row.key) == TLUserDefaultsClipboardSize ? ownLimit : ownSearches;
            EXPECT_EQ(TLSettings()->objectForKey(row.key), row.expected.isNull() ? own : row.expected);
            store_->removeObjectForKey(row.key);
        }
    }
}

// The account holds one limit. Switching on, the larger of the account's and
// this device's stays in both, whoever chose the smaller; at a launch the
// account's is taken when larger or chosen by a person, and otherwise this
// device's goes there (an account without one gets it too, a limit chosen
// while sync was off included).
TEST_F(TLMirroredSettingsTest, SwitchingOnKeepsTheLargerLimitAndALaunchOnlyAChosenSmallerOne) {
    struct Row {
        bool switchingOn;
        PlistValue account;
        bool marked;
        int64_t own, expected;
    };
    const Row rows[] = {
        {true, PlistValue(), false, 1000, 1000},
        {true, PlistValue(int64_t(100)), false, 1000, 1000},
        {true, PlistValue(int64_t(100)), true, 1000, 1000},
        {true, PlistValue(int64_t(5000)), false, 1000, 5000},
        {true, PlistValue("lots"), false, 1000, 1000},
        {false, PlistValue(), false, 1000, 1000},
        {false, PlistValue(int64_t(100)), false, 1000, 1000},
        {false, PlistValue(int64_t(100)), true, 1000, 100},
        {false, PlistValue(int64_t(5000)), false, 1000, 5000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.switchingOn ? "switching on, " : "launch, ") + "account " +
                     row.account.description() + (row.marked ? " chosen" : "") + ", own " + std::to_string(row.own));
        TLSettings()->setBool(false, TLUserDefaultsSyncEnabled);
        TLSettings()->setInteger(row.own, TLUserDefaultsClipboardSize);
        store_->setObject(row.account, TLUserDefaultsClipboardSize);
        store_->setObject(row.marked ? row.account : PlistValue(), TLAccountHistoryLimit::kChosenStoreKey);
        if (row.switchingOn) {
            TLSyncSwitch::storeSwitchedOn();
            EXPECT_TRUE(TLAccountHistoryLimit::holdsTrim());
            TLSyncSwitch::mergeFromKeyValueStore(*store_);
        } else {
            TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
            TLAccountHistoryLimit::launching();
            EXPECT_TRUE(TLAccountHistoryLimit::settling());
            TLAccountHistoryLimit::settle(*store_);
        }
        EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsClipboardSize), row.expected);
        EXPECT_EQ(store_->objectForKey(TLUserDefaultsClipboardSize), PlistValue(row.expected));
        // A merge leaves no mark: no device takes it as a person's choice.
        if (row.expected == row.own) {
            EXPECT_EQ(store_->objectForKey(TLAccountHistoryLimit::kChosenStoreKey), PlistValue());
        }
        EXPECT_FALSE(TLAccountHistoryLimit::settling());
    }
    // With sync off the account is left alone.
    TLSettings()->setBool(false, TLUserDefaultsSyncEnabled);
    store_->removeObjectForKey(TLUserDefaultsClipboardSize);
    TLAccountHistoryLimit::settle(*store_);
    EXPECT_EQ(store_->objectForKey(TLUserDefaultsClipboardSize), PlistValue());
}

// The account's limit was set to 5 while this device was off (by a person
// on another device, or merely written without the mark). At the launch the
// store's first exchange and the settling may come in either order: the
// result and the log lines are the same, and a trim lists its deletions for
// the account.
TEST_F(TLMirroredSettingsTest, ALimitSetWhileOffGivesOneResultAtLaunch) {
    start();
    for (bool marked : {true, false}) {
        for (bool changeFirst : {true, false}) {
            SCOPED_TRACE(std::string(marked ? "chosen" : "not chosen") +
                         (changeFirst ? ", change first" : ", settle first"));
            TLSettings()->setBool(false, TLUserDefaultsSyncEnabled);
            TLSettings()->setInteger(0, TLUserDefaultsClipboardSize);
            removeAllClippings();
            saveClippings(20);
            TLSettings()->removeObjectForKey(TLUserDefaultsDeleteTransactions);
            TLSettings()->setInteger(100, TLUserDefaultsClipboardSize);
            store_->setObject(PlistValue(int64_t(5)), TLUserDefaultsClipboardSize);
            store_->setObject(marked ? PlistValue(int64_t(5)) : PlistValue(), TLAccountHistoryLimit::kChosenStoreKey);
            const size_t logged = logLines().size();

            TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
            TLAccountHistoryLimit::launching();
            auto change = storeChange(Store::kServerChange, TLUserDefaultsClipboardSize);
            if (changeFirst) {
                EXPECT_TRUE(TLMirroredSettings::applyStoreChange(change).empty());
            }
            TLAccountHistoryLimit::settle(*store_);
            if (!changeFirst) {
                EXPECT_TRUE(TLMirroredSettings::applyStoreChange(change).empty());
            }

            const size_t kept = marked ? 5 : 20;
            EXPECT_TRUE(runUntil([&] { return savedClippings().size() == kept; })) << savedClippings().size();
            capturetest::settle();
            EXPECT_EQ(savedClippings().size(), kept);
            EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsClipboardSize), marked ? 5 : 100);
            EXPECT_EQ(store_->objectForKey(TLUserDefaultsClipboardSize), PlistValue(int64_t(marked ? 5 : 100)));
            EXPECT_EQ(TLSettings()
                          ->stringArrayForKey(TLUserDefaultsDeleteTransactions)
                          .value_or(std::vector<std::string>{})
                          .size(),
                      marked ? 15u : 0u);
            auto lines = logLines();
            std::vector<std::string> limitLines;
            for (size_t i = logged; i < lines.size(); ++i)
                if (lines[i].find("History limit") != std::string::npos ||
                    lines[i].find("by the trim") != std::string::npos)
                    limitLines.push_back(lines[i]);
            const std::vector<std::string> expected =
                marked ? std::vector<std::string>{"History limit 5 taken from the account (a person chose it)",
                                                  "15 clippings deleted by the trim"}
                       : std::vector<std::string>{
                             "History limit 100 goes to the account (it held 5, which no person chose)"};
            ASSERT_EQ(limitLines.size(), expected.size()) << ::testing::PrintToString(limitLines);
            for (size_t i = 0; i < expected.size(); ++i)
                EXPECT_NE(limitLines[i].find(expected[i]), std::string::npos) << limitLines[i];
        }
    }
}

// Switched on, or launched with sync on, a device trims nothing until it has
// read the account's limit: not at a capture, nor for a smaller limit
// arriving from another device meanwhile, nor while the account cannot be
// read (the settings file's limit may be a restored one no person chose);
// then the history follows the limit the two settled on.
TEST_F(TLMirroredSettingsTest, ATrimWaitsForTheAccountsLimitAfterSwitchingOnOrALaunch) {
    // An account out of reach.
    struct Unreachable : cloud::UbiquitousKeyValueStore {
        PlistValue objectForKey(const std::string&) const override { return {}; }
        void setObject(const PlistValue&, const std::string&) override {}
        PlistValue::Dictionary dictionaryRepresentation() const override { return {}; }
        bool synchronize() override { return false; }
    };
    Unreachable unreachable;
    TLSettings()->setInteger(0, TLUserDefaultsClipboardSize);
    start();
    for (bool switchingOn : {true, false}) {
        SCOPED_TRACE(switchingOn ? "switching on" : "launch");
        TLSettings()->setBool(false, TLUserDefaultsSyncEnabled);
        TLSettings()->setInteger(0, TLUserDefaultsClipboardSize);
        removeAllClippings();
        saveClippings(20);
        TLSettings()->setInteger(5, TLUserDefaultsClipboardSize);
        store_->removeObjectForKey(TLUserDefaultsClipboardSize);
        if (switchingOn) {
            TLSyncSwitch::storeSwitchedOn();
        } else {
            TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
            TLAccountHistoryLimit::launching();
        }
        manager_->trimClipboardHistory();
        store_->setObject(PlistValue(int64_t(3)), TLUserDefaultsClipboardSize);
        EXPECT_TRUE(
            TLMirroredSettings::applyStoreChange(storeChange(Store::kInitialSyncChange, TLUserDefaultsClipboardSize))
                .empty());
        EXPECT_EQ(TLSettings()->integerForKey(TLUserDefaultsClipboardSize), 5);
        TLAccountHistoryLimit::settle(unreachable);
        EXPECT_TRUE(TLAccountHistoryLimit::holdsTrim());
        manager_->trimClipboardHistory();
        dispatch::MainQueue::runUntilIdle();
        EXPECT_EQ(savedClippings().size(), 20u) << "trimmed before the account's limit was read";

        TLAccountHistoryLimit::settle(*store_);
        EXPECT_FALSE(TLAccountHistoryLimit::holdsTrim());
        EXPECT_EQ(store_->objectForKey(TLUserDefaultsClipboardSize), PlistValue(int64_t(5)));
        EXPECT_TRUE(runUntil([this] { return savedClippings().size() == 5; })) << savedClippings().size();
    }
}

// With sync on, a smaller limit that reached the settings file some other
// way than a person's choice (the file replaced while Tavlo runs) trims
// nothing past the account's limit; a person's choice in General trims at once.
TEST_F(TLMirroredSettingsTest, OnlyAPersonsChoiceTrimsBelowTheAccountsLimit) {
    TLSettings()->setInteger(0, TLUserDefaultsClipboardSize);
    start();
    saveClippings(20);
    TLSettings()->setBool(true, TLUserDefaultsSyncEnabled);
    store_->setObject(PlistValue(int64_t(1000)), TLUserDefaultsClipboardSize);
    TLSettings()->setInteger(5, TLUserDefaultsClipboardSize);
    manager_->trimClipboardHistory();
    dispatch::MainQueue::runUntilIdle();
    capturetest::settle();
    EXPECT_EQ(savedClippings().size(), 20u);
    EXPECT_TRUE(
        TLSettings()->stringArrayForKey(TLUserDefaultsDeleteTransactions).value_or(std::vector<std::string>{}).empty());

    TLMirroredSettings::write(TLUserDefaultsClipboardSize, PlistValue(int64_t(5)));
    EXPECT_TRUE(runUntil([this] { return savedClippings().size() == 5; })) << savedClippings().size();
    EXPECT_EQ(store_->objectForKey(TLAccountHistoryLimit::kChosenStoreKey), PlistValue(int64_t(5)));
}

}  // namespace
