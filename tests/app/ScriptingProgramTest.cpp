// Scripting the running program as a script or a person does: the Scripting
// interface called over the session bus, and tavlo-script from a shell. One
// Tavlo serves the whole suite (each start costs seconds); tests that need
// Tavlo stopped run before it starts.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "tests/support/ChildProcess.h"
#include "tests/support/LockedDatabase.h"
#include "tests/support/TempHome.h"
#include "tests/support/RequireDisplay.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::runCommand;
using testsupport::waitUntil;

// The D-Bus interface name; the error names checked below begin with it.
const char* const kScripting = "com.tavlo.Tavlo.Scripting";

// Runs the client through sh so that stderr joins the output. The client path is $0 and each word
// is its own quoted positional parameter, so spaces and quotes in a word reach the client
// unchanged. For {"save", "a b"} the line is "$0" "$1" "$2" 2>&1. Gives up after 30 s.
testsupport::CommandResult script(const std::vector<std::string>& words) {
    std::string line = "\"$0\"";
    for (size_t i = 0; i < words.size(); ++i) line += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> command{"sh", "-c", line + " 2>&1", TAVLO_SCRIPT};
    command.insert(command.end(), words.begin(), words.end());
    return runCommand(command, 30s);
}

// All state is static and shared by every test: one temporary home, one program process, and the
// client's answer taken before the program started.
class ScriptingProgramTest : public ::testing::Test {
protected:
    // Without DISPLAY nothing starts and SetUp skips each test. A QCoreApplication is made only if
    // none exists yet. Its argc and argv are static because the application keeps referring to
    // them after construction.
    static void SetUpTestSuite() {
        if (!std::getenv("DISPLAY")) return;
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "app_program_tests";
            static char* argv[] = {name, nullptr};
            application_ = new QCoreApplication(argc, argv);
        }
        home_ = new testsupport::TempHome;
        // Nobody owns the name yet: the client says so and starts nothing.
        auto stopped = script({"save", "never saved"});
        // Saved for TheClientSavesIntoAListAndReportsErrors, since only this point of the suite
        // sees the program not running.
        notRunningStatus_ = stopped.status;
        notRunningOutput_ = stopped.output;
        // release hands the process to the static pointer, which TearDownTestSuite deletes.
        tavlo_ = ChildProcess::start({TAVLO_PROGRAM}).release();
        // Polls for up to 30 s until gdbus can introspect the object path, which succeeds only
        // once the program owns its bus name and exports the object.
        waitUntil(
            [] {
                return runCommand({"gdbus", "introspect", "-e", "-d", "com.tavlo.Tavlo", "-o", "/com/tavlo/Tavlo"}, 5s)
                           .status == 0;
            },
            30s);
    }
    // Sends SIGTERM and waits up to 15 s before deleting the process, then deletes the home. When
    // DISPLAY was missing, both pointers are still null, so this does nothing harmful.
    static void TearDownTestSuite() {
        if (tavlo_) {
            tavlo_->signal(SIGTERM);
            tavlo_->wait(15s);
            delete tavlo_;
            tavlo_ = nullptr;
        }
        delete home_;
        home_ = nullptr;
    }
    void SetUp() override {
        TAVLO_SKIP_WITHOUT_DISPLAY(std::getenv("DISPLAY"), "needs an X server");
        ASSERT_TRUE(tavlo_ && tavlo_->running());
    }

    // All arguments travel as one map: the "" key is the direct parameter and "in" is the list
    // name. The call blocks for up to 60 s waiting for the reply.
    static QDBusMessage call(const char* member, const QVariantMap& arguments) {
        QDBusMessage message =
            QDBusMessage::createMethodCall(QStringLiteral("com.tavlo.Tavlo"), QStringLiteral("/com/tavlo/Tavlo"),
                                           QString::fromLatin1(kScripting), QString::fromLatin1(member));
        message << arguments;
        return QDBusConnection::sessionBus().call(message, QDBus::Block, 60000);
    }
    // Success is a plain reply with no return values. On failure, the error name and message are
    // printed.
    static void expectDone(const QDBusMessage& reply) {
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << reply.errorName().toStdString() << ": " << reply.errorMessage().toStdString();
        EXPECT_TRUE(reply.arguments().isEmpty());
    }
    // Asks the sqlite3 shell to read the store file. It prints one row per line with columns split
    // by '|', which is why every expected string ends in "\n".
    static std::string query(const std::string& sql) {
        return runCommand({"sqlite3", (home_->dataHome() / "Tavlo/datastore").string(), sql}, 30s).output;
    }
    static std::string count(const std::string& where) { return query("SELECT count(*) FROM Clipping WHERE " + where); }
    static bool waitForQuery(const std::string& sql, const std::string& expected) {
        return waitUntil([&] { return query(sql) == expected; }, 20s);
    }
    static std::string clipboard() {
        // runCommand reads whole lines: the text gets one to end with.
        std::string text = runCommand({"sh", "-c", "xclip -selection clipboard -o 2>/dev/null; echo"}, 5s).output;
        // Drops the newline that echo added, so an empty clipboard reads as "".
        if (!text.empty()) text.pop_back();
        return text;
    }
    // Writes the text through xclip, then waits until the program has captured it as exactly one
    // clipping, so the next step starts from a known clipboard.
    static void putOnClipboard(const std::string& text) {
        ASSERT_EQ(runCommand({"sh", "-c", "printf '%s' \"$0\" | xclip -selection clipboard >/dev/null 2>&1", text}, 10s)
                      .status,
                  0);
        ASSERT_TRUE(waitForQuery("SELECT count(*) FROM Clipping WHERE text = '" + text + "'", "1\n"));
    }

    static inline QCoreApplication* application_ = nullptr;
    static inline testsupport::TempHome* home_ = nullptr;
    static inline ChildProcess* tavlo_ = nullptr;
    // Stays -1 if SetUpTestSuite returned early for lack of DISPLAY.
    static inline int notRunningStatus_ = -1;
    static inline std::string notRunningOutput_;
};

TEST_F(ScriptingProgramTest, SaveStoresLinksAndTextsAndPutsThemOnTheClipboard) {
    expectDone(call("Save", {{"", QStringLiteral("https://a.example/x")}}));
    // Polls the file for up to 20 s, until the link is stored.
    ASSERT_TRUE(waitForQuery("SELECT count(*) FROM Clipping WHERE url = 'https://a.example/x'", "1\n"));
    // The stored text itself, spelt out: records already stored and the other
    // devices rely on it, so a change to the constant must fail here.
    EXPECT_EQ(query("SELECT text IS NULL, deviceName, sync FROM Clipping WHERE url = 'https://a.example/x'"),
              "1|OSX|1\n");
    std::string id = query("SELECT clippingID FROM Clipping WHERE url = 'https://a.example/x'");
    // The ID is "C-" followed by 36 hex digits or dashes, then the newline that sqlite3 prints.
    EXPECT_TRUE(std::regex_match(id, std::regex("C-[0-9A-F-]{36}\n"))) << id;
    EXPECT_TRUE(waitUntil([] { return clipboard() == "https://a.example/x"; }, 10s)) << clipboard();

    expectDone(call("Save", {{"", QStringLiteral("no host")}}));
    ASSERT_TRUE(waitForQuery("SELECT count(*) FROM Clipping WHERE text = 'no host' AND url IS NULL", "1\n"));

    // 10 MiB of 'b' ending in 'e': the stored length and last character together show the whole
    // text arrived uncut.
    std::string big(10 * 1024 * 1024, 'b');
    big.back() = 'e';
    expectDone(call("Save", {{"", QString::fromStdString(big)}}));
    EXPECT_TRUE(waitForQuery("SELECT length(text), substr(text, -1) FROM Clipping WHERE text LIKE 'bbbb%'",
                             std::to_string(big.size()) + "|e\n"));
}

TEST_F(ScriptingProgramTest, ListsAreFoundIgnoringCaseAndNamesMatchOnlyThemselves) {
    const std::vector<std::pair<QString, QString>> saves{
        {"in work", "work"}, {"in WORK", "WORK"}, {"in äpfel", "äpfel"},      {"in Äpfel", "Äpfel"},
        {"in axb", "axb"},   {"in a_b", "a_b"},   {"in 50x", "50x"},          {"in 50%", "50%"},
        {"in star", "star"}, {"in *", "*"},       {"in quote", "it's \"q\""}, {"in quote 2", "it's \"q\""},
    };
    // Twelve saves make only nine lists. Case is ignored, also beyond ASCII ("WORK" joins "work",
    // "Äpfel" joins "äpfel"), and the repeated quoted name is reused. Characters such as '_', '%'
    // and '*' match only themselves, so "a_b" does not find "axb" and "50%" does not find "50x".
    for (const auto& [text, list] : saves) expectDone(call("Save", {{"", text}, {"in", list}}));
    // Waits for the last save; the earlier ones are checked after it.
    ASSERT_TRUE(waitForQuery("SELECT count(*) FROM Clipping WHERE text = 'in quote 2'", "1\n"));
    EXPECT_EQ(query("SELECT name, sync FROM List ORDER BY name"),
              "*|1\n50%|1\n50x|1\na_b|1\naxb|1\nit's \"q\"|1\nstar|1\nwork|1\näpfel|1\n");
    auto listOf = [](const std::string& text) {
        return query("SELECT List.name FROM Clipping JOIN List ON Clipping.list = List.pk WHERE text = '" + text + "'");
    };
    EXPECT_EQ(listOf("in WORK"), "work\n");
    EXPECT_EQ(listOf("in Äpfel"), "äpfel\n");
    EXPECT_EQ(listOf("in a_b"), "a_b\n");
    EXPECT_EQ(listOf("in 50%"), "50%\n");
    EXPECT_EQ(listOf("in *"), "*\n");
    EXPECT_EQ(listOf("in quote 2"), "it's \"q\"\n");
}

TEST_F(ScriptingProgramTest, MissingAndWrongArgumentsAreRefusedAndSaveNothing) {
    // The count before the test. Afterwards there must be exactly one more clipping, the final
    // save.
    std::string before = query("SELECT count(*) FROM Clipping");
    struct Case {
        const char* member;
        QVariantMap arguments;
        const char* error;
        const char* message;  // nullptr: any
    };
    // A missing "" key gives the program's ParameterError even when "in" is present. A "" or "in"
    // value of the wrong D-Bus type is refused as InvalidArgs, and that message must quote the
    // key.
    const std::vector<Case> cases{
        {"Save",
         {},
         "com.tavlo.Tavlo.Scripting.ParameterError",
         "Parameter Error: A Parameter is expected for the verb 'save'."},
        {"Copy",
         {},
         "com.tavlo.Tavlo.Scripting.ParameterError",
         "Parameter Error: A Parameter is expected for the verb 'copy'."},
        {"Save",
         {{"in", QStringLiteral("L")}},
         "com.tavlo.Tavlo.Scripting.ParameterError",
         "Parameter Error: A Parameter is expected for the verb 'save'."},
        {"Save", {{"", QStringList{"a", "b"}}}, "org.freedesktop.DBus.Error.InvalidArgs", nullptr},
        {"Save", {{"", QByteArray("bytes")}}, "org.freedesktop.DBus.Error.InvalidArgs", nullptr},
        {"Save", {{"", 12}}, "org.freedesktop.DBus.Error.InvalidArgs", nullptr},
        {"Save", {{"", QStringLiteral("x")}, {"in", 3}}, "org.freedesktop.DBus.Error.InvalidArgs", nullptr},
        {"Copy", {{"", 1.5}}, "org.freedesktop.DBus.Error.InvalidArgs", nullptr},
        {"Copy", {{"", true}}, "org.freedesktop.DBus.Error.InvalidArgs", nullptr},
    };
    for (const auto& c : cases) {
        QDBusMessage reply = call(c.member, c.arguments);
        SCOPED_TRACE(std::string(c.member) + " " + std::to_string(c.arguments.size()));
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        EXPECT_EQ(reply.errorName().toStdString(), c.error);
        if (c.message) {
            EXPECT_EQ(reply.errorMessage().toStdString(), c.message);
        } else {
            EXPECT_NE(reply.errorMessage().toStdString().find('"'), std::string::npos) << "names the key";
        }
    }
    // Still answering, and nothing of the above was saved.
    expectDone(call("Save", {{"", QStringLiteral("after the refusals")}}));
    ASSERT_TRUE(waitForQuery("SELECT count(*) FROM Clipping WHERE text = 'after the refusals'", "1\n"));
    EXPECT_EQ(query("SELECT count(*) - 1 FROM Clipping"), before);
    // The refused save with only "in" must not have created its list either.
    EXPECT_EQ(query("SELECT count(*) FROM List WHERE name = 'L'"), "0\n");
}

TEST_F(ScriptingProgramTest, CopyTakesAPositionInTheHistoryOrAList) {
    // Fourteen history saves and one save into "Single": fifteen clippings from this test.
    for (int i = 0; i < 14; ++i) expectDone(call("Save", {{"", QString("history %1").arg(i)}}));
    expectDone(call("Save", {{"", QStringLiteral("only one")}, {"in", QStringLiteral("Single")}}));
    ASSERT_TRUE(waitForQuery("SELECT count(*) FROM Clipping WHERE text = 'only one'", "1\n"));
    // Each save also copies its clipping to the clipboard, which moves it to
    // the top, and answers once that copy is written: the order is the
    // history's from here on, once the file has the last move.
    std::string newestFirst = "only one\n";
    // Newest first: "only one", then "history 13" down to "history 0".
    for (int i = 13; i >= 0; --i) newestFirst += "history " + std::to_string(i) + "\n";
    ASSERT_TRUE(waitForQuery("SELECT text FROM Clipping WHERE text LIKE 'history %' OR text = 'only one' "
                             "ORDER BY tavloDate DESC",
                             newestFirst));

    // Reads position n from the store as the n-th row by tavloDate, descending. coalesce covers
    // clippings kept as a URL with no text.
    auto atPosition = [](int position) {
        std::string text = query("SELECT coalesce(text, url) FROM Clipping ORDER BY tavloDate DESC LIMIT 1 OFFSET " +
                                 std::to_string(position));
        if (!text.empty()) text.pop_back();
        return text;
    };
    // The history as the store has it, when a copy takes another clipping.
    auto history = [] {
        return query("SELECT pk, coalesce(text, url), tavloDate FROM Clipping ORDER BY tavloDate DESC");
    };
    // Position 12 is read before the copy. The history before and after is printed only when the
    // clipboard check fails.
    std::string twelfth = atPosition(12);
    std::string before = history();
    // The answer comes once the clipboard holds the copy: a script's next
    // step finds it there, and the copy lands on nothing the script put there
    // later (the sentinel below).
    expectDone(call("Copy", {{"", QStringLiteral("12")}}));
    EXPECT_EQ(clipboard(), twelfth) << before << "\nthen\n" << history();
    // A copied clipping moves to the top of the history.
    EXPECT_TRUE(waitUntil([&] { return atPosition(0) == twelfth; }, 10s));

    std::string second = atPosition(1);
    // An integer position this time; the earlier copy passed the string "12".
    expectDone(call("Copy", {{"", 1}}));
    EXPECT_EQ(clipboard(), second);

    // "single" finds the list made as "Single", whose only clipping is at position 0.
    expectDone(call("Copy", {{"", 0}, {"in", QStringLiteral("single")}}));
    EXPECT_EQ(clipboard(), "only one");

    // What names no clipping is an error, and copies nothing.
    putOnClipboard("sentinel");
    // Negative or out-of-range positions and missing lists are Scripting.Error. Positions that do
    // not parse, and a list name far over the limit, are ParameterError. (1 << 63) as an unsigned
    // value lies beyond any signed 64-bit position.
    const std::vector<std::pair<QVariantMap, const char*>> refused{
        {{{"", -1}}, "com.tavlo.Tavlo.Scripting.Error"},
        {{{"", QStringLiteral("-1")}}, "com.tavlo.Tavlo.Scripting.Error"},
        {{{"", 100000}}, "com.tavlo.Tavlo.Scripting.Error"},
        {{{"", qlonglong(1) << 31}}, "com.tavlo.Tavlo.Scripting.Error"},
        {{{"", qulonglong(1) << 63}}, "com.tavlo.Tavlo.Scripting.Error"},
        {{{"", 1}, {"in", QStringLiteral("single")}}, "com.tavlo.Tavlo.Scripting.Error"},
        {{{"", 0}, {"in", QStringLiteral("no such list")}}, "com.tavlo.Tavlo.Scripting.Error"},
        {{{"", QStringLiteral("12abc")}}, "com.tavlo.Tavlo.Scripting.ParameterError"},
        {{{"", QStringLiteral("1e3")}}, "com.tavlo.Tavlo.Scripting.ParameterError"},
        {{{"", QStringLiteral("abc")}}, "com.tavlo.Tavlo.Scripting.ParameterError"},
        {{{"", 0}, {"in", QString(5000000, QLatin1Char('n'))}}, "com.tavlo.Tavlo.Scripting.ParameterError"},
    };
    for (const auto& [arguments, error] : refused) {
        QDBusMessage reply = call("Copy", arguments);
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        EXPECT_EQ(reply.errorName().toStdString(), error) << reply.errorMessage().toStdString();
        EXPECT_FALSE(reply.errorMessage().isEmpty());
    }
    // Half a second for any late clipboard write. The sentinel must still be there afterwards.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(clipboard(), "sentinel");
}

TEST_F(ScriptingProgramTest, SaveClipboardSavesConcealedContentOnlyWhenAsked) {
    // A helper process owns the clipboard and offers the text together with a password-manager
    // hint target.
    auto owner = ChildProcess::start({TAVLO_CLIPBOARD_TEST_OWNER, "--target", "UTF8_STRING=concealed secret",
                                      "--target", "x-kde-passwordManagerHint=secret"});
    ASSERT_TRUE(owner && owner->waitForLine("ready", 10s));
    std::this_thread::sleep_for(700ms);  // several ticks: capture leaves it alone
    EXPECT_EQ(count("text = 'concealed secret'"), "0\n");
    // With an "in" key, even one holding an empty string, nothing is stored within 700 ms. Only
    // the call with no arguments stores the concealed text.
    expectDone(call("SaveClipboard", {{"in", QString()}}));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(count("text = 'concealed secret'"), "0\n");
    expectDone(call("SaveClipboard", {}));
    EXPECT_TRUE(waitForQuery("SELECT count(*) FROM Clipping WHERE text = 'concealed secret'", "1\n"));
}

TEST_F(ScriptingProgramTest, TheClientSavesIntoAListAndReportsErrors) {
    // Recorded in SetUpTestSuite before the program started.
    EXPECT_EQ(notRunningStatus_, 3);
    EXPECT_EQ(notRunningOutput_, "Tavlo is not running\n");

    auto saved = script({"save", "https://example.org", "--in", "Work"});
    EXPECT_EQ(saved.status, 0) << saved.output;
    // "Work" is the list "work" when an earlier test made that one.
    EXPECT_TRUE(waitForQuery("SELECT lower(List.name) FROM Clipping JOIN List ON Clipping.list = List.pk "
                             "WHERE url = 'https://example.org'",
                             "work\n"));

    // Positions and names the client passes on are refused with Tavlo's message.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused{
        {{"copy", "1e3"}, "Parameter Error: The position \"1e3\" is not a whole number.\n"},
        {{"copy", "abc"}, "Parameter Error: The position \"abc\" is not a whole number.\n"},
        {{"copy", "-1"}, "There is no clipping at position -1 in the history (0 is the first).\n"},
        {{"copy", "0", "--in", "no such list"}, "No list is named \"no such list\".\n"},
        {{"save", "x", "--in", std::string(257, 'n')},
         "Parameter Error: A list name has at most 256 characters; this one has 257.\n"},
    };
    // Each refusal ends with status 1 and prints exactly the expected message on one line.
    for (const auto& [words, message] : refused) {
        auto result = script(words);
        EXPECT_EQ(result.status, 1) << words[1];
        EXPECT_EQ(result.output, message);
    }

    // A missing parameter ends with status 1 and the program's message. The verb "paste" ends with
    // status 2 instead.
    auto missing = script({"save"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.output, "Parameter Error: A Parameter is expected for the verb 'save'.\n");
    auto usage = script({"paste"});
    EXPECT_EQ(usage.status, 2);
}

// A store that cannot be written (another process holds a write open, as a
// full disk would refuse it), then can again: the save the client heard fail
// is never written by a later one, and the one it heard succeed is on disk.
TEST_F(ScriptingProgramTest, ASaveThatFailedIsNeverStoredOnceTheStoreRecovers) {
    {
        // Another process holds a writer lock on the store file until this scope ends.
        testsupport::LockedDatabase lock(home_->dataHome() / "Tavlo/datastore",
                                         testsupport::LockedDatabase::Mode::Writer);
        ASSERT_TRUE(lock.locked());
        auto failed = script({"save", "failed while locked", "--in", "Locked out"});
        EXPECT_EQ(failed.status, 1) << failed.output;
        // Checks only that the output begins with this prefix; the reason that follows it is not
        // fixed.
        EXPECT_EQ(failed.output.rfind("The clipping could not be saved: ", 0), 0u) << failed.output;
    }
    auto saved = script({"save", "saved once unlocked"});
    EXPECT_EQ(saved.status, 0) << saved.output;
    // Counted as soon as the client returns, with no waiting: a save the client heard succeed is
    // already in the file.
    EXPECT_EQ(count("text = 'saved once unlocked'"), "1\n");
    EXPECT_EQ(count("text = 'failed while locked'"), "0\n");
    // The list named for the failed save must not have been created later either.
    EXPECT_EQ(query("SELECT count(*) FROM List WHERE name = 'Locked out'"), "0\n");
}

TEST_F(ScriptingProgramTest, AThousandSavesEndAsAThousandClippings) {
    std::string before = query("SELECT count(*) FROM Clipping");
    // Each call blocks for its reply. ASSERT stops at the first refused save and prints its
    // number.
    for (int i = 0; i < 1000; ++i) {
        QDBusMessage reply = call("Save", {{"", QString("flood %1").arg(i)}});
        ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << i << reply.errorMessage().toStdString();
    }
    // All 1000 must reach the file within 20 s. The LIKE count fails on any save that is lost or
    // stored twice.
    EXPECT_TRUE(waitForQuery("SELECT count(*) FROM Clipping WHERE text LIKE 'flood %'", "1000\n"));
}

}  // namespace
