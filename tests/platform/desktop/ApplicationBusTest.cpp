// One running instance per session: a second launch hands over to the first,
// waits for one that is starting or quitting, and reports one that is stuck.
// Each test runs on a private session bus (see SessionTestMain.cpp).
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/desktop/ApplicationBus.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempHome.h"
#include "tests/support/Wait.h"

namespace {

using namespace std::chrono_literals;
using desktop::ApplicationBus;
using testsupport::ChildProcess;

// The process id keeps the name apart from names used by other runs. For example, pid 4242 gives
// "...BusTest.p4242". Every test in one process gets the same name.
std::string uniqueIdentifier() { return "com.tavlo.BusTest.p" + std::to_string(getpid()); }

class ApplicationBusTest : public ::testing::Test {
protected:
    // The probe gets the identifier, then the cache folder, which it reads as its lock folder,
    // then any extra flags. The env and input parameters pass through to ChildProcess::start.
    std::unique_ptr<ChildProcess> startProbe(std::vector<std::string> extra = {},
                                             std::map<std::string, std::string> env = {},
                                             ChildProcess::Input input = ChildProcess::Input::None) {
        std::vector<std::string> argv{TAVLO_BUS_OWNER_PROBE, identifier_, home_.cacheHome().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return ChildProcess::start(argv, env, input);
    }

    testsupport::TempHome home_;
    std::string identifier_ = uniqueIdentifier();
};

TEST_F(ApplicationBusTest, ObjectAndInterfaceAreNamedAfterTheIdentifier) {
    EXPECT_EQ(ApplicationBus::objectPathFor("com.tavlo.Tavlo"), "/com/tavlo/Tavlo");
    EXPECT_EQ(ApplicationBus::interfaceFor("com.tavlo.Tavlo"), "com.tavlo.Tavlo.Application");
    // Dots become slashes under a leading slash, and the dash, which is not allowed in an object
    // path, becomes an underscore.
    EXPECT_EQ(ApplicationBus::objectPathFor("org.example.my-app"), "/org/example/my_app");
}

TEST_F(ApplicationBusTest, ASecondLaunchAsksTheOwnerToReopenAndEnds) {
    auto owner = startProbe();
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->waitForLine("published", 10s));

    ApplicationBus::ClaimResult result;
    auto start = std::chrono::steady_clock::now();
    // With a published owner present, claim returns no bus and records Reopened in the result.
    auto bus = ApplicationBus::claim(identifier_, home_.cacheHome().string(), result);
    EXPECT_FALSE(bus);
    EXPECT_EQ(result.claim, ApplicationBus::Claim::Reopened);
    // Under one second shows the handover did not sit out an owner wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(owner->waitForLine("reopen", 5s));
}

TEST_F(ApplicationBusTest, ReopenTakesNoArguments) {
    auto owner = startProbe();
    ASSERT_TRUE(owner && owner->waitForLine("published", 10s));
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromStdString(identifier_), QString::fromStdString(ApplicationBus::objectPathFor(identifier_)),
        QString::fromStdString(ApplicationBus::interfaceFor(identifier_)), QStringLiteral("Reopen"));
    // One extra string argument must make Reopen fail with InvalidArgs. The owner must then print
    // no "reopen" line within 300 ms.
    call << QStringLiteral("please");
    QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
    EXPECT_EQ(reply.errorName().toStdString(), "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_FALSE(owner->waitForLine("reopen", 300ms));
}

TEST_F(ApplicationBusTest, TwoLaunchesAtOnceLeaveOne) {
    auto first = startProbe();
    auto second = startProbe();
    ASSERT_TRUE(first && second);
    auto a = first->readLine(10s);
    auto b = second->readLine(10s);
    ASSERT_TRUE(a && b);
    // Adding the two comparisons counts the matches, from 0 to 2. Exactly one probe printed
    // "owner" and exactly one printed "reopened".
    EXPECT_EQ((*a == "owner") + (*b == "owner"), 1) << *a << " / " << *b;
    EXPECT_EQ((*a == "reopened") + (*b == "reopened"), 1) << *a << " / " << *b;
    // The probe returns 0 right after printing "reopened". The other one stays in its event loop
    // and must receive that Reopen call.
    ChildProcess& ended = *a == "reopened" ? *first : *second;
    ChildProcess& running = *a == "reopened" ? *second : *first;
    EXPECT_EQ(ended.wait(5s), 0);
    EXPECT_TRUE(running.waitForLine("reopen", 5s));
    EXPECT_TRUE(running.running());
}

TEST_F(ApplicationBusTest, ALaunchDuringASlowQuitStartsOnceTheOwnerHasGone) {
    // "--slow-quit 1500" makes the probe sleep 1500 ms after its event loop ends. It releases the
    // name only after that sleep.
    auto owner = startProbe({"--slow-quit", "1500"});
    ASSERT_TRUE(owner && owner->waitForLine("published", 10s));
    auto quitting = std::chrono::steady_clock::now();
    // SIGTERM quits the probe's event loop. Its aboutToQuit handler withdraws the object and
    // prints "withdrawn" while the name is still held.
    owner->signal(SIGTERM);
    // The owner has withdrawn its object and is writing.
    ASSERT_TRUE(owner->waitForLine("withdrawn", 10s));
    ASSERT_TRUE(owner->running());

    ApplicationBus::ClaimResult result;
    auto bus = ApplicationBus::claim(identifier_, home_.cacheHome().string(), result);
    ASSERT_TRUE(bus);
    EXPECT_EQ(result.claim, ApplicationBus::Claim::Owner);
    // Owner with an empty message means claim waited for the name to come free rather than taking
    // it over.
    EXPECT_TRUE(result.message.empty()) << result.message;  // it waited, it did not take over
    // The 1400 ms bound leaves 100 ms of slack below the probe's 1500 ms sleep.
    EXPECT_GE(std::chrono::steady_clock::now() - quitting, 1400ms) << "not before the owner's last write";
    EXPECT_EQ(owner->wait(5s), 0);
}

TEST_F(ApplicationBusTest, AnOwnerThatDoesNotAnswerIsReportedWithItsProcess) {
    auto owner = startProbe();
    ASSERT_TRUE(owner && owner->waitForLine("published", 10s));
    // SIGSTOP freezes the owner, so it keeps the name but cannot answer. Claim gives up after 1000
    // ms. SIGCONT follows at once so the probe can still be ended.
    owner->signal(SIGSTOP);
    ApplicationBus::ClaimResult result;
    auto bus = ApplicationBus::claim(identifier_, home_.cacheHome().string(), result, 1000ms);
    owner->signal(SIGCONT);
    EXPECT_FALSE(bus);
    EXPECT_EQ(result.claim, ApplicationBus::Claim::OwnerSilent);
    // The result names the silent owner's pid, and the message text must contain that pid too.
    EXPECT_EQ(result.ownerPid, owner->pid());
    EXPECT_NE(result.message.find(std::to_string(owner->pid())), std::string::npos) << result.message;
}

TEST_F(ApplicationBusTest, AnOwnerStuckStartingIsReplacedAfterTheWait) {
    // "--no-publish" claims the name and prints "owner" but never publishes an object. After 800
    // ms the claim here must take the name over.
    auto owner = startProbe({"--no-publish"});
    ASSERT_TRUE(owner && owner->waitForLine("owner", 10s));
    ApplicationBus::ClaimResult result;
    auto bus = ApplicationBus::claim(identifier_, home_.cacheHome().string(), result, 800ms);
    ASSERT_TRUE(bus);
    EXPECT_EQ(result.claim, ApplicationBus::Claim::Owner);
    // The name's owner must now be this test's own connection, identified by its unique bus name.
    auto nameOwner = QDBusConnection::sessionBus().interface()->serviceOwner(QString::fromStdString(identifier_));
    EXPECT_EQ(nameOwner.value(), QDBusConnection::sessionBus().baseService());
}

TEST_F(ApplicationBusTest, WithoutABusALockFileKeepsOneInstance) {
    // A bus address at a path that does not exist makes both probes fall back to the lock file in
    // the cache folder.
    std::map<std::string, std::string> noBus{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
    auto owner = startProbe({}, noBus);
    ASSERT_TRUE(owner && owner->waitForLine("owner", 10s));
    // "--wait 300" bounds how long the second probe waits. The probe then prints "silent PID" and
    // exits 1.
    auto second = startProbe({"--wait", "300"}, noBus);
    ASSERT_TRUE(second);
    auto line = second->readLine(10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "silent " + std::to_string(owner->pid()));
    EXPECT_EQ(second->wait(5s), 1);

    // Once the owner has exited with 0, the lock is free and a third probe becomes owner.
    owner->signal(SIGTERM);
    EXPECT_EQ(owner->wait(5s), 0);
    auto third = startProbe({"--wait", "300"}, noBus);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->readLine(10s).value_or(""), "owner");
}

}  // namespace

namespace {

// Script command tests reuse the probe. The probe defines Echo with a required integer "" and an
// optional text "in".
class ScriptingBusTest : public ApplicationBusTest {
protected:
    // Sends any argument list on any interface and blocks up to 5000 ms for the reply.
    QDBusMessage callEcho(const QVariantList& arguments, const QString& interface) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QString::fromStdString(identifier_), QString::fromStdString(ApplicationBus::objectPathFor(identifier_)),
            interface, QStringLiteral("Echo"));
        call.setArguments(arguments);
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    }
    // The usual form: one a{sv} dictionary on the scripting interface.
    QDBusMessage callEcho(const QVariantMap& arguments) {
        return callEcho({QVariant::fromValue(arguments)},
                        QString::fromStdString(ApplicationBus::scriptingInterfaceFor(identifier_)));
    }
};

TEST_F(ScriptingBusTest, CommandsRunOnTheMainQueueWithTheirArgumentsChecked) {
    EXPECT_EQ(ApplicationBus::scriptingInterfaceFor("com.tavlo.Tavlo"), "com.tavlo.Tavlo.Scripting");
    // Error number -50 maps to the ParameterError name under the scripting interface.
    EXPECT_EQ(ApplicationBus::scriptErrorNameFor("com.tavlo.Tavlo", -50), "com.tavlo.Tavlo.Scripting.ParameterError");
    auto owner = startProbe();
    ASSERT_TRUE(owner && owner->waitForLine("published", 10s));

    struct Case {
        QVariantMap arguments;
        std::string error;  // empty: done
        std::string line;   // what the command printed, empty: it never ran
    };
    // An error starting with "." is relative to the identifier. In these cases, "12abc" is taken
    // as text and printed unchanged. An unsigned ~0ULL, above the signed 64-bit range, prints as
    // the largest signed value. Position 50 runs and prints but is refused by the command. A
    // missing "" is refused before the command runs. A double, a list, an integer for "in", or the
    // unknown key "into" give InvalidArgs and never run.
    const std::vector<Case> cases{
        {{}, "", "echo main"},
        {{{"", 7}, {"in", QStringLiteral("Work")}}, "", "echo main =7 in=Work"},
        {{{"", QStringLiteral("12abc")}}, "", "echo main =12abc"},
        {{{"", QVariant::fromValue<qulonglong>(~0ULL)}}, "", "echo main =9223372036854775807"},
        {{{"", QVariant::fromValue<uchar>(3)}}, "", "echo main =3"},
        {{{"", 50}}, "." + identifier_ + ".Scripting.ParameterError", "echo main =50"},
        {{{"in", QStringLiteral("Work")}}, "." + identifier_ + ".Scripting.ParameterError", ""},
        {{{"", 1.5}}, "org.freedesktop.DBus.Error.InvalidArgs", ""},
        {{{"", QStringList{"a"}}}, "org.freedesktop.DBus.Error.InvalidArgs", ""},
        {{{"", 1}, {"in", 2}}, "org.freedesktop.DBus.Error.InvalidArgs", ""},
        {{{"", 1}, {"into", QStringLiteral("x")}}, "org.freedesktop.DBus.Error.InvalidArgs", ""},
    };
    for (const auto& c : cases) {
        QDBusMessage reply = callEcho(c.arguments);
        SCOPED_TRACE(c.line + " / " + c.error);
        if (c.error.empty()) {
            EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        } else {
            EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
            std::string name = reply.errorName().toStdString();
            // The leading dot is dropped before comparing, so ".id.Scripting.ParameterError" is
            // matched as "id.Scripting.ParameterError".
            EXPECT_TRUE(c.error[0] == '.' ? name == c.error.substr(1) : name == c.error) << name;
        }
        // Cases that never ran print nothing, and reading a line for them would wait five seconds
        // and fail.
        if (!c.line.empty()) {
            EXPECT_EQ(owner->readLine(5s).value_or(""), c.line);
        }
    }
    // The parameter error carries the verb; InvalidArgs names the key.
    QDBusMessage missing = callEcho({{"in", QStringLiteral("Work")}});
    EXPECT_EQ(missing.errorMessage().toStdString(), "Parameter Error: A Parameter is expected for the verb 'echo'.");
    EXPECT_NE(callEcho({{"", 1}, {"in", 2}}).errorMessage().toStdString().find("\"in\""), std::string::npos);

    // Anything but one a{sv} is refused; Reopen is still there.
    QDBusMessage plain =
        callEcho({QStringLiteral("7")}, QString::fromStdString(ApplicationBus::scriptingInterfaceFor(identifier_)));
    EXPECT_EQ(plain.errorName().toStdString(), "org.freedesktop.DBus.Error.InvalidArgs");
    // The application interface's Reopen still answers alongside the scripting interface.
    EXPECT_EQ(ApplicationBus::reopenOwner(identifier_, 5s).ok(), true);
    EXPECT_TRUE(owner->waitForLine("reopen", 5s));
}

// A command that suspended itself is answered once it resumes, and only
// then; one that set an error as well is answered with it at once.
TEST_F(ScriptingBusTest, ASuspendedCommandIsAnsweredWhenItResumes) {
    // A piped standard input lets the test send the "resume" line the probe waits for.
    auto owner = startProbe({}, {}, ChildProcess::Input::Pipe);
    ASSERT_TRUE(owner && owner->waitForLine("published", 10s));
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromStdString(identifier_), QString::fromStdString(ApplicationBus::objectPathFor(identifier_)),
        QString::fromStdString(ApplicationBus::scriptingInterfaceFor(identifier_)), QStringLiteral("Echo"));

    // Position 50 together with "later" sets the error and also suspends. The probe keeps that
    // resume function in its held list even so.
    call.setArguments({QVariant::fromValue(QVariantMap{{"", 50}, {"in", QStringLiteral("later")}})});
    QDBusMessage refused = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    EXPECT_EQ(refused.errorName().toStdString(), identifier_ + ".Scripting.ParameterError");
    EXPECT_EQ(owner->readLine(5s).value_or(""), "echo main =50 in=later");

    call.setArguments({QVariant::fromValue(QVariantMap{{"", 7}, {"in", QStringLiteral("later")}})});
    // Asynchronous with a 20-second timeout, so the reply can wait for the resume below.
    QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(call, 20000);
    EXPECT_EQ(owner->readLine(10s).value_or(""), "echo main =7 in=later");
    // Pumping events for 300 ms gives an early reply the chance to arrive and mark the call
    // finished.
    testsupport::pumpFor(300ms);
    EXPECT_FALSE(pending.isFinished()) << "answered before it resumed";
    // The probe prints "resumed" and runs every held resume function.
    ASSERT_TRUE(owner->writeInput("resume\n"));
    EXPECT_EQ(owner->readLine(10s).value_or(""), "resumed");
    EXPECT_TRUE(testsupport::waitUntil([&] { return pending.isFinished(); }, 10s));
    EXPECT_EQ(pending.reply().type(), QDBusMessage::ReplyMessage) << pending.error().message().toStdString();
}

}  // namespace
