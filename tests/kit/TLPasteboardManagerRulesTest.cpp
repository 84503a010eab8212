// The watch on the tick and the application rules: which changes are
// captured, and into which list.

#include "tests/kit/CaptureFixture.h"

#include "platform/dispatch/Clock.h"
#include "tests/platform/desktop/PasteboardTestSupport.h"

namespace {

using pasteboardtest::item;
using pasteboardtest::kText;

class TLPasteboardManagerRulesTest : public capturetest::CaptureFixture {
protected:
    // Replaces the pasteboard with a single item whose only representation is the given plain
    // text.
    void copyText(const std::string& text) { copy({item({{kText, text}})}); }
    // Reads back every saved clipping's text, in savedClippings order; a clipping without text
    // gives "".
    std::vector<std::string> savedTexts() {
        std::vector<std::string> out;
        for (auto& c : savedClippings()) out.push_back(c->text().value_or(""));
        return out;
    }
};

// Content already on the pasteboard when the manager starts counts as seen. The first tick saves
// nothing; only a later change is captured.
TEST_F(TLPasteboardManagerRulesTest, ContentPresentAtLaunchIsNotCapturedTheNextChangeIs) {
    copyText("before launch");
    start();
    tick();
    EXPECT_TRUE(savedClippings().empty());
    copyText("after launch");
    tick();
    EXPECT_EQ(savedTexts(), std::vector<std::string>{"after launch"});
}

// A change made while paused is never saved, even after resume. The tick after resume passes it
// over, and only the next copy is captured.
TEST_F(TLPasteboardManagerRulesTest, WithCaptureOffChangesAreCountedNeverSaved) {
    auto& manager = start();
    manager.pause();
    copyText("while off");
    tick();
    manager.resume();
    // Resuming does not go back to the change that was made while paused.
    tick();
    EXPECT_TRUE(savedClippings().empty());
    EXPECT_FALSE(manager.isPaused());
    copyText("on again");
    tick();
    EXPECT_EQ(savedTexts(), std::vector<std::string>{"on again"});
}

// The capture switch is written before start, and start reads it into the paused state. The tick
// that follows a copy then saves nothing.
TEST_F(TLPasteboardManagerRulesTest, TheCaptureSwitchIsReadAtStart) {
    TLSettings()->setBool(false, TLUserDefaultsCaptureClipboard);
    auto& manager = start();
    EXPECT_TRUE(manager.isPaused());
    copyText("x");
    tick();
    EXPECT_TRUE(savedClippings().empty());
}

// An item carrying the clipping metadata type is treated as written by the app itself. It is
// skipped whether its identifier is real or empty.
TEST_F(TLPasteboardManagerRulesTest, OurOwnWritesAreNeverCaptured) {
    start();
    copy({item({{kText, "ours"}, {TLPasteboard::kClippingMetadataType, "C-1"}})});
    tick();
    // The joined text of several clippings carries an empty identifier.
    copy({item({{kText, "joined"}, {TLPasteboard::kClippingMetadataType, ""}})});
    tick();
    EXPECT_TRUE(savedClippings().empty());
}

// One entry of the application rules setting. An unset option or a null listID leaves that key out
// of the dictionary built in the test loop.
struct Rule {
    const char* bundleIdentifier;
    std::optional<int64_t> option;
    const char* listID = nullptr;
};

// One table case. The rules, defaultOption, defaultListID and selectedListID are written to
// settings, front sets the active application, and saved and listName are the expected outcome.
struct RuleRow {
    const char* name;
    std::vector<Rule> rules;
    int64_t defaultOption;
    const char* front;  // null: no active window
    bool saved;
    const char* listName;  // null: no list
    const char* defaultListID = nullptr;
    const char* selectedListID = nullptr;
};

// Each row rewrites the settings, copies its own text, ticks, then checks whether that text was
// saved and which list it landed in. As the rows read, option 0 saves, 1 does not, 2 names a list,
// and the later of two matching rules wins.
TEST_F(TLPasteboardManagerRulesTest, RulesDecideWhetherAndWhere) {
    const char* app = "org.example.Editor";
    const RuleRow rows[] = {
        {"no rules: default save", {}, 0, app, true, nullptr},
        {"default do not save", {}, 1, app, false, nullptr},
        {"default do not save, a rule saves", {{app, 0}}, 1, app, true, nullptr},
        {"rule do not save", {{app, 1}}, 0, app, false, nullptr},
        {"the later of two rules wins", {{app, 1}, {app, 0}}, 1, app, true, nullptr},
        {"the later of two rules wins, the other way", {{app, 0}, {app, 1}}, 0, app, false, nullptr},
        {"other applications' rules do not apply", {{"org.example.Other", 1}}, 0, app, true, nullptr},
        {"a rule without option saves", {{app, std::nullopt}}, 1, app, true, nullptr},
        {"an unknown option follows the default", {{app, 7}}, 1, app, false, nullptr},
        {"rule into a list", {{app, 2, "L-work"}}, 1, app, true, "Work"},
        {"rule into a list that does not exist", {{app, 2, "L-gone"}}, 0, app, true, nullptr},
        {"rule into a list without id: the selected list", {{app, 2, ""}}, 0, app, true, "Home", nullptr, "L-home"},
        {"default list", {}, 2, app, true, "Work", "L-work"},
        {"default list with no front application", {{app, 1}}, 2, nullptr, true, "Work", "L-work"},
        {"selected list when nothing names one", {}, 0, app, true, "Home", nullptr, "L-home"},
        {"a rule's list beats the selected one", {{app, 2, "L-work"}}, 0, app, true, "Work", nullptr, "L-home"},
        {"no front application: default", {{app, 1}}, 0, nullptr, true, nullptr},
    };
    // Both lists exist before any row runs, so rows can name L-work or L-home; L-gone is never
    // created.
    makeList("L-work", "Work");
    makeList("L-home", "Home");
    auto& manager = start();
    // The counter gives each row a distinct text, so the duplicate rule never merges a row into an
    // earlier row's clipping.
    int n = 0;
    for (const RuleRow& r : rows) {
        SCOPED_TRACE(r.name);
        foundation::PlistValue::Array rules;
        for (const Rule& rule : r.rules) {
            foundation::PlistValue::Dictionary d{{TLAppRuleBundleIdentifier, rule.bundleIdentifier},
                                                 {TLAppRuleBundleName, "Name"}};
            // Keys are set only when present, so the "rule without option" row really stores a
            // rule with no option key.
            if (rule.option) d[TLAppRuleOption] = *rule.option;
            if (rule.listID) d[TLAppRuleListID] = rule.listID;
            rules.push_back(d);
        }
        TLSettings()->setObject(rules, TLApplicationRules);
        TLSettings()->setInteger(r.defaultOption, TLDefaultRuleOption);
        // A null id writes an empty value, which clears whatever the previous row left in the
        // setting.
        TLSettings()->setObject(r.defaultListID ? foundation::PlistValue(r.defaultListID) : foundation::PlistValue(),
                                TLDefaultListID);
        TLSettings()->setObject(r.selectedListID ? foundation::PlistValue(r.selectedListID) : foundation::PlistValue(),
                                TLUserDefaultsSelectedListID);
        // A null front leaves no active application; the rules are then not consulted and the
        // default applies.
        front_->setActive(r.front ? std::optional<desktop::AppIdentity>({r.front, "Editor", 42}) : std::nullopt);
        std::string text = "row " + std::to_string(n++);
        std::shared_ptr<Clipping> saved;
        copyText(text);
        tick();
        // Found by text rather than by position, because earlier rows' clippings are still in the
        // store.
        for (auto& c : savedClippings())
            if (c->text() == text) saved = c;
        EXPECT_EQ(saved != nullptr, r.saved);
        if (!saved) continue;
        auto list = saved->list();
        // No list, or a list without a name, compares as "", so rows with a null listName expect
        // the clipping outside any list.
        EXPECT_EQ(list ? list->name().value_or("") : "", r.listName ? r.listName : "");
    }
    // Running all the rule rows never leaves the manager paused.
    EXPECT_FALSE(manager.isPaused());
}

// Members at indexes 3 and 7, both unsynced, are renumbered to 0 and 1 and marked for sync, and
// the new clipping takes index 2.
TEST_F(TLPasteboardManagerRulesTest, ANewClippingGoesToTheEndOfItsListWhichIsRenumbered) {
    auto list = makeList("L-work", "Work");
    for (int64_t index : {3, 7}) {
        auto member = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
        member->setClippingID(Clipping::makeClippingID());
        member->setText("member " + std::to_string(index));
        member->setIndex(index);
        member->setSync(false);
        member->setList(list);
    }
    // The members are saved before start so they are already in the store when the capture
    // happens.
    ASSERT_TRUE(context_->save().ok());
    // The selected list is L-work, and no rule names another, so the new clipping joins that list.
    TLSettings()->setObject(foundation::PlistValue("L-work"), TLUserDefaultsSelectedListID);
    start();
    copyText("new");
    tick();
    std::map<std::string, std::pair<int64_t, bool>> indexes;
    // A missing value maps to -1 or false, which makes the comparison fail.
    for (auto& c : savedClippings())
        indexes[c->text().value_or("")] = {c->index().value_or(-1), c->sync().value_or(false)};
    EXPECT_EQ(indexes["member 3"], std::make_pair(int64_t(0), true));
    EXPECT_EQ(indexes["member 7"], std::make_pair(int64_t(1), true));
    EXPECT_EQ(indexes["new"].first, 2);
}

// Virtual time lets the test step the clock by hand. A delayed capture must be absent 0.01 s
// before its delay and present exactly at it.
TEST_F(TLPasteboardManagerRulesTest, SomeApplicationsMakeTheCaptureWait) {
    dispatch::Clock::useVirtualTime();
    struct Row {
        const char* name;
        const char* front;
        std::vector<desktop::AppIdentity> running;
        double delay;
    };
    // A delayed front application waits 0.25 s and a delaying running application waits 0.5 s.
    // With both present the wait is 0.25 s, so the front application is checked first.
    const Row rows[] = {
        {"ordinary", "org.example.Editor", {}, 0},
        {"a book reader in front", TLPasteboardManager::kDelayedFrontApplication, {}, 0.25},
        {"a helper running", "org.example.Editor", {{TLPasteboardManager::kDelayingRunningApplication, "P", 9}}, 0.5},
        {"the book reader is asked first",
         TLPasteboardManager::kDelayedFrontApplication,
         {{TLPasteboardManager::kDelayingRunningApplication, "P", 9}},
         0.25},
    };
    start();
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        front_->setActive(desktop::AppIdentity{r.front, "App", 1});
        front_->setRunning(r.running);
        std::string text = "wait " + std::to_string(n++);
        copyText(text);
        tick();
        auto has = [&] {
            for (auto& c : savedClippings())
                if (c->text() == text) return true;
            return false;
        };
        // For example, in the 0.25 row the clock advances 0.24 with nothing saved, then 0.01 more,
        // and the clipping appears. A zero-delay row is saved by the tick alone.
        if (r.delay > 0) {
            dispatch::Clock::advance(r.delay - 0.01);
            EXPECT_FALSE(has());
            dispatch::Clock::advance(0.01);
        }
        EXPECT_TRUE(has());
    }
    // Real time is restored so later tests do not run on the virtual clock.
    dispatch::Clock::useRealTime();
}

}  // namespace
