// The script commands over a store in a temporary home and an in-memory
// clipboard: where a saved clipping goes and when, and which clipping a
// position names.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/TLCopyCommand.h"
#include "app/TLSaveCommand.h"
#include "kit/NSDateCloudKit.h"
#include "tests/kit/CaptureFixture.h"
#include "tests/support/LockedDatabase.h"

namespace {

// Builds on CaptureFixture, whose context_, manager_, general_, memory_, database_ and home_ the
// helpers and tests below use. SetUp runs the base class's own setup first and only then start(),
// so start() sees whatever that setup prepared.
class ScriptCommandsTest : public capturetest::CaptureFixture {
protected:
    void SetUp() override {
        CaptureFixture::SetUp();
        start();
    }
    // Every command made from this environment shares the fixture's one context, manager and
    // general object, so a command built fresh for each case still reads and writes the same
    // store.
    TLScriptCommand::Environment environment() { return {context_, manager_, general_}; }
    // The age is subtracted from the server clock in the units of timeIntervalSince1970, so a
    // larger age gives an older tavloDate: ages 30 and 10 make "old" older than "new". With no
    // index and no list the clipping is only in the history. Each call saves the context at once
    // and expects that save to succeed.
    std::shared_ptr<Clipping> makeClipping(const std::string& text, double age, std::optional<int64_t> index = {},
                                           const std::shared_ptr<List>& list = nullptr) {
        auto clipping = std::static_pointer_cast<Clipping>(context_->insertNewObject(Clipping::kEntityName));
        clipping->setClippingID(Clipping::makeClippingID());
        clipping->setText(text);
        clipping->setTavloDate(foundation::Date(NSDateCloudKit::currentServerDate().timeIntervalSince1970() - age));
        clipping->setIndex(index);
        if (list) clipping->setList(list);
        EXPECT_TRUE(context_->save().ok());
        return clipping;
    }
    // The clipping the copy put on the clipboard, or "" when nothing was copied.
    std::string copied(int64_t index, const std::string& list) {
        // The change count from before the copy is what the wait compares against. A copy that
        // writes nothing leaves the count as it was, so the wait then runs its full 500 ms and the
        // lookup below finds no new clipping.
        const int64_t before = memory_->changeCount();
        TLCopyCommand(environment()).copyClippingAtIndex(index, list);
        // The clipboard is written once the clipping's files were read (nothing when nothing was copied).
        runUntil([&] { return memory_->changeCount() != before; }, std::chrono::milliseconds(500));
        // Reads back through the manager the clipping IDs that the clipboard names, then takes the
        // text of the first one found. A clipping with no text yields "".
        auto ids = manager_->pasteboardClippingIDs();
        if (!ids || ids->empty()) return "";
        auto found = database_->clippingsWithIDs(*ids);
        return found.empty() ? "" : found.begin()->second->text().value_or("");
    }
};

// In the history, newest first by age, the order is listed second (5), new (10), old (30), listed
// first (40), so position 3 with no list is "listed first". Inside the list, positions follow the
// index (0, then 1) and not the age. "work" and "WORK" both find the list that was made as "Work".
TEST_F(ScriptCommandsTest, APositionCountsNewestFirstOrByListPosition) {
    auto list = makeList("L-1", "Work");
    makeClipping("old", 30);
    makeClipping("new", 10);
    makeClipping("listed second", 5, 1, list);
    makeClipping("listed first", 40, 0, list);
    EXPECT_EQ(copied(3, ""), "listed first");  // every clipping counts without a list
    EXPECT_EQ(copied(0, "work"), "listed first");
    EXPECT_EQ(copied(1, "WORK"), "listed second");
}

// A position is a whole number inside the clippings and a list is one that
// exists, or the caller hears why nothing was copied.
TEST_F(ScriptCommandsTest, APositionThatNamesNoClippingIsAnError) {
    // The history holds two clippings, so positions 0 and 1 exist and 2 does not. The list holds
    // one clipping, at index 0, so position 1 in it names nothing.
    auto list = makeList("L-1", "Work");
    makeClipping("old", 30);
    makeClipping("listed", 5, 0, list);
    // One character past the limit. The expected message below gives that limit as 256 and this
    // name as 257.
    const std::string longName(TLScriptCommand::kMaxListNameCharacters + 1, 'n');
    struct Case {
        desktop::ScriptCommand::Arguments arguments;
        int error;
        const char* message;
    };
    // A position given as a string must parse as a whole number with nothing around it ("12abc"
    // and " 1" fail), and one too large for 64 bits is refused the same way; all of these are
    // parameter errors. Integers, and strings that parse but name no clipping, fail the command
    // instead. A null message only requires some error text.
    const std::vector<Case> cases{
        {{{"", "1e3"}},
         TLScriptCommand::kParameterError,
         "Parameter Error: The position \"1e3\" is not a whole number."},
        {{{"", "abc"}},
         TLScriptCommand::kParameterError,
         "Parameter Error: The position \"abc\" is not a whole number."},
        {{{"", "12abc"}}, TLScriptCommand::kParameterError, nullptr},
        {{{"", " 1"}}, TLScriptCommand::kParameterError, nullptr},
        {{{"", "99999999999999999999"}}, TLScriptCommand::kParameterError, nullptr},
        {{{"", int64_t(-1)}},
         TLScriptCommand::kCommandFailedError,
         "There is no clipping at position -1 in the history (0 is the first)."},
        {{{"", "-1"}}, TLScriptCommand::kCommandFailedError, nullptr},
        {{{"", int64_t(2)}}, TLScriptCommand::kCommandFailedError, nullptr},
        {{{"", int64_t(1) << 31}}, TLScriptCommand::kCommandFailedError, nullptr},
        {{{"", int64_t(1)}, {"in", "work"}},
         TLScriptCommand::kCommandFailedError,
         "There is no clipping at position 1 in the list \"work\" (0 is the first)."},
        {{{"", int64_t(0)}, {"in", "no such list"}},
         TLScriptCommand::kCommandFailedError,
         "No list is named \"no such list\"."},
        {{{"", int64_t(0)}, {"in", longName}},
         TLScriptCommand::kParameterError,
         "Parameter Error: A list name has at most 256 characters; this one has 257."},
    };
    // Taken once for all the cases: none of them may change the clipboard.
    const int64_t before = memory_->changeCount();
    for (const Case& c : cases) {
        TLCopyCommand copy(environment());
        copy.setEvaluatedArguments(c.arguments);
        copy.performDefaultImplementation();
        // The trace names the position whether it came as a string or as an integer.
        SCOPED_TRACE(c.arguments.at("").asString() ? *c.arguments.at("").asString()
                                                   : std::to_string(c.arguments.at("").integerValue()));
        EXPECT_EQ(copy.scriptErrorNumber(), c.error);
        if (c.message) {
            EXPECT_EQ(copy.scriptErrorString(), c.message);
        } else {
            EXPECT_FALSE(copy.scriptErrorString().empty());
        }
    }
    // Runs any clipboard work that the cases queued before the count is compared, so a late write
    // would still be caught.
    dispatch::MainQueue::runUntilIdle();
    EXPECT_EQ(memory_->changeCount(), before) << "something was copied";
    // After all the refusals, a valid string position still copies without error.
    TLCopyCommand copy(environment());
    copy.setEvaluatedArguments({{"", "1"}});
    copy.performDefaultImplementation();
    EXPECT_EQ(copy.scriptErrorNumber(), 0);
}

// The clipboard is written a moment later, off the main queue first: the
// caller of a copy or a save hears back only once the clipboard holds the
// clipping, so a script's next step (a paste, a copy of its own) never meets
// the clipboard before it.
TEST_F(ScriptCommandsTest, ACopyOrASaveAnswersOnceTheClipboardHoldsTheClipping) {
    makeClipping("older", 30);
    makeClipping("newer", 10);
    struct Case {
        std::unique_ptr<TLScriptCommand> command;
        desktop::ScriptCommand::Arguments arguments;
        std::string text;
    };
    // Position 1 in the history is "older" (age 30, behind "newer" at 10). The save puts its own
    // new clipping on the clipboard.
    Case cases[] = {
        {std::make_unique<TLCopyCommand>(environment()), {{"", int64_t(1)}}, "older"},
        {std::make_unique<TLSaveCommand>(environment()), {{"", "saved"}}, "saved"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.text);
        const int64_t before = memory_->changeCount();
        int answers = 0;
        std::string heldWhenAnswered;
        // The reply counts how often it runs. It records the clipping the clipboard holds only if
        // the change count moved by then, so a reply sent before the write leaves heldWhenAnswered
        // empty and fails the last check.
        c.command->setDeferredReply([&] {
            ++answers;
            auto ids = manager_->pasteboardClippingIDs();
            if (!ids || memory_->changeCount() == before) return;
            auto found = database_->clippingsWithIDs(*ids);
            if (!found.empty()) heldWhenAnswered = found.begin()->second->text().value_or("");
        });
        c.command->setEvaluatedArguments(c.arguments);
        c.command->performDefaultImplementation();
        EXPECT_EQ(c.command->scriptErrorNumber(), 0);
        // Right after performDefaultImplementation the command is suspended and has not answered:
        // the answer waits for the clipboard write.
        EXPECT_TRUE(c.command->isSuspended());
        EXPECT_EQ(answers, 0);
        EXPECT_TRUE(runUntil([&] { return answers > 0; }));
        // Draining the main queue after the first answer would surface a second answer, which the
        // next check forbids.
        dispatch::MainQueue::runUntilIdle();
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(heldWhenAnswered, c.text);
    }
}

TEST_F(ScriptCommandsTest, ASaveAnswersOnceTheClippingIsStored) {
    TLSaveCommand save(environment());
    save.setEvaluatedArguments({{"", "https://a.example/x"}, {"in", "Äpfel"}});
    save.performDefaultImplementation();
    EXPECT_EQ(save.scriptErrorNumber(), 0) << save.scriptErrorString();
    // Read straight after the call returns, with no waiting, so the clipping and its list must
    // already be stored when the save answers.
    auto saved = savedClippings();
    ASSERT_EQ(saved.size(), 1u) << "answered before the save";
    EXPECT_EQ(saved[0]->url(), "https://a.example/x");
    ASSERT_TRUE(saved[0]->list());
    EXPECT_EQ(saved[0]->list()->name(), "Äpfel");
    // The clipboard is written after the store. This waits for it, then expects exactly the saved
    // clipping's ID there.
    EXPECT_TRUE(runUntil([&] { return manager_->pasteboardClippingIDs().has_value(); }));
    EXPECT_EQ(manager_->pasteboardClippingIDs(), std::vector<std::string>{*saved[0]->clippingID()});
}

// Another program took a table away under the running store: the caller
// hears that the save failed instead of a clipping that is not kept.
TEST_F(ScriptCommandsTest, ASaveThatDoesNotReachTheFileAnswersWithItsError) {
    // Opens the store's file directly in the temporary home and drops a table from outside the
    // running store.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home_.dataHome() / "Tavlo" / "datastore").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE \"Clipping$search\"", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const int64_t before = memory_->changeCount();
    TLSaveCommand save(environment());
    save.setEvaluatedArguments({{"", "never kept"}});
    save.performDefaultImplementation();
    EXPECT_EQ(save.scriptErrorNumber(), TLScriptCommand::kCommandFailedError);
    // rfind from position 0 checks only that the message begins with this prefix; the text after
    // it is not fixed.
    EXPECT_EQ(save.scriptErrorString().rfind("The clipping could not be saved: ", 0), 0u) << save.scriptErrorString();
    dispatch::MainQueue::runUntilIdle();
    EXPECT_EQ(memory_->changeCount(), before) << "a clipping that is not kept went on the clipboard";
}

// A failed write keeps the parent's changes for its next write: the save the
// caller heard fail, and the list made for it, must not be among them.
TEST_F(ScriptCommandsTest, ASaveThatFailedLeavesNothingForTheNextWrite) {
    {
        // A writer lock held from another connection makes the save's write fail. The scope
        // releases the lock before the second save.
        testsupport::LockedDatabase lock(home_.dataHome() / "Tavlo" / "datastore",
                                         testsupport::LockedDatabase::Mode::Writer);
        ASSERT_TRUE(lock.locked());
        TLSaveCommand save(environment());
        save.setEvaluatedArguments({{"", "failed"}, {"in", "Made for it"}});
        save.performDefaultImplementation();
        EXPECT_EQ(save.scriptErrorNumber(), TLScriptCommand::kCommandFailedError) << save.scriptErrorString();
    }
    TLSaveCommand save(environment());
    save.setEvaluatedArguments({{"", "saved"}});
    save.performDefaultImplementation();
    EXPECT_EQ(save.scriptErrorNumber(), 0) << save.scriptErrorString();
    auto saved = savedClippings();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]->text(), "saved");
    // The context is checked as well as the file: neither the list made for the failed save nor
    // the failed clipping may remain there.
    auto lists = context_->fetch(store::FetchRequest(List::kEntityName));
    ASSERT_TRUE(lists);
    EXPECT_TRUE(lists.value().empty()) << "the list made for the failed save is kept";
    auto shown = context_->fetch(store::FetchRequest(Clipping::kEntityName));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown.value().size(), 1u) << "the history still shows the failed save";
}

TEST_F(ScriptCommandsTest, ListNamesAndTextsPastTheirLimitsAreRefused) {
    const std::string name(TLScriptCommand::kMaxListNameCharacters, 'a');
    const std::string tooLong = name + "a";
    std::string wide;
    for (size_t i = 0; i < TLScriptCommand::kMaxListNameCharacters; ++i) wide += "ä";  // 512 bytes, 256 characters
    // One byte past 64 MiB of text.
    const std::string bigText((size_t{64} << 20) + 1, 't');
    struct Case {
        desktop::ScriptCommand::Arguments arguments;
        int error;
    };
    const std::vector<Case> cases{
        {{{"", "kept"}, {"in", name}}, 0},
        {{{"", "kept too"}, {"in", wide}}, 0},
        {{{"", "refused"}, {"in", tooLong}}, TLScriptCommand::kParameterError},
        {{{"", bigText}}, TLScriptCommand::kParameterError},
    };
    for (const Case& c : cases) {
        TLSaveCommand save(environment());
        save.setEvaluatedArguments(c.arguments);
        save.performDefaultImplementation();
        EXPECT_EQ(save.scriptErrorNumber(), c.error) << save.scriptErrorString();
    }
    // Only the two accepted saves are stored. The limit counts characters, not bytes, so 256
    // two-byte characters pass while 257 one-byte characters do not.
    EXPECT_EQ(savedClippings().size(), 2u);
}

}  // namespace
