// Notifications through the session's notification service, on the test's
// private bus: replacing the earlier ones, a service that never answers, and
// none at all.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QTest>

#include <memory>
#include <mutex>

#include "platform/desktop/LogSink.h"
#include "platform/desktop/SessionNotificationCenter.h"
#include "tests/support/NotificationRecorder.h"

namespace {

using Lines = std::vector<std::string>;

// Fixture that collects every note the desktop layer sends to the log sink, so tests can check
// both that lines were logged and how many; each access to the texts takes the mutex, so the sink
// and logLines never touch them at once.
class SessionNotificationCenterTest : public ::testing::Test {
protected:
    // The notes the desktop layer hands to the program's log sink.
    void SetUp() override {
        // The lambda holds its own copy of the shared pointer, so the recorded lines stay alive
        // for as long as the sink keeps the lambda, not only as long as the fixture.
        desktop::setLogSink([lines = lines_](const desktop::LogNote& note) {
            std::lock_guard lock(lines->mutex);
            lines->texts.push_back(note.text);
        });
    }
    // Clearing the sink stops later tests from appending into this fixture's lines.
    void TearDown() override { desktop::setLogSink(nullptr); }
    // Returns a copy made under the lock, so a caller can inspect it while the sink goes on
    // appending.
    Lines logLines() {
        std::lock_guard lock(lines_->mutex);
        return lines_->texts;
    }

    struct Recorded {
        std::mutex mutex;
        Lines texts;
    };
    // Built by the member initializer before SetUp runs, so the sink captures a pointer that is
    // already set.
    std::shared_ptr<Recorded> lines_ = std::make_shared<Recorded>();
};

TEST_F(SessionNotificationCenterTest, RemovingTheDeliveredOnesThenDeliveringLeavesTheNewOneAlone) {
    auto recorder = testsupport::NotificationRecorder::start();
    ASSERT_NE(recorder, nullptr);
    desktop::SessionNotificationCenter center;

    // The first is closed even though its id had not come back yet.
    center.deliver("Tavlo - Paused", "Your clipboard will not be saved automatically");
    center.removeAllDelivered();
    center.deliver("Tavlo - Resumed", "Your clipboard will be saved automatically.");
    // Both deliveries go out before the first close, because the first notification's id had not
    // come back; Close 1 follows once id 1 is known.
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder->calls().size() >= 3; }, 5000));
    // The extra 100 ms lets any unexpected further call arrive before the comparison.
    QTest::qWait(100);
    EXPECT_EQ(recorder->lines(),
              (Lines{"Notify Tavlo - Paused | Your clipboard will not be saved automatically",
                     "Notify Tavlo - Resumed | Your clipboard will be saved automatically.", "Close 1"}));

    // Once the id is known the close goes out at once.
    center.removeAllDelivered();
    center.deliver("Tavlo", "Clipboard cleared");
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder->calls().size() >= 5; }, 5000));
    QTest::qWait(100);
    Lines lines = recorder->lines();
    // Skips the three earlier calls; Close 2 now comes before the new Notify, since id 2 was
    // already known.
    EXPECT_EQ(Lines(lines.begin() + 3, lines.end()), (Lines{"Close 2", "Notify Tavlo | Clipboard cleared"}));
    EXPECT_TRUE(logLines().empty());
}

TEST_F(SessionNotificationCenterTest, AServiceThatNeverAnswersCostsTheCallerNothingAndLogsOnceAfterTwoSeconds) {
    auto recorder = testsupport::NotificationRecorder::start();
    ASSERT_NE(recorder, nullptr);
    // The recorder takes calls but never replies to them.
    recorder->setAnswers(false);
    desktop::SessionNotificationCenter center;
    QElapsedTimer clock;
    clock.start();
    center.deliver("Tavlo", "Clipboard cleared");
    // Half a second is the bound that shows deliver did not block on the missing reply.
    EXPECT_LT(clock.elapsed(), 500) << "delivery never waits for the service";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !logLines().empty(); }, 5000));
    // Checked against 1900 rather than 2000 to leave some slack for timer accuracy.
    EXPECT_GE(clock.elapsed(), 1900);
    // Waiting a little longer shows that no second line follows the first.
    QTest::qWait(200);
    Lines lines = logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Clipboard cleared"), std::string::npos) << lines[0];
    EXPECT_EQ(recorder->lines(), (Lines{"Notify Tavlo | Clipboard cleared"}));
}

// No recorder is started here, so nothing on the bus answers; only the delivery logs, and
// removeAllDelivered adds no line.
TEST_F(SessionNotificationCenterTest, WithoutAServiceEachDeliveryLeavesOneLine) {
    desktop::SessionNotificationCenter center;
    center.deliver("Tavlo", "Clipboard saved");
    center.removeAllDelivered();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !logLines().empty(); }, 5000));
    QTest::qWait(100);
    EXPECT_EQ(logLines().size(), 1u);
}

TEST_F(SessionNotificationCenterTest, WithoutABusEachDeliveryLeavesOneLineAtOnce) {
    // A connection that never connected, as when the session has no bus.
    desktop::SessionNotificationCenter center(QDBusConnection(QStringLiteral("never connected")));
    center.deliver("Tavlo", "one");
    center.removeAllDelivered();
    center.deliver("Tavlo", "two");
    // Read without waiting: with an unconnected bus, both lines are already logged when deliver
    // returns.
    Lines lines = logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("\"Tavlo: two\" not shown: no session bus"), std::string::npos) << lines[1];
}

TEST_F(SessionNotificationCenterTest, TheBodyShowsMarkupLiterally) {
    struct Case {
        const char* text;
        const char* body;
    };
    // Markup characters become entities, an existing entity is escaped again, quotes stay, and
    // UTF-8 bytes pass through unchanged.
    const Case cases[] = {
        {"<b>x</b> & y", "&lt;b&gt;x&lt;/b&gt; &amp; y"},
        {"&amp;", "&amp;amp;"},
        {"<img src=\"file:///etc/passwd\">", "&lt;img src=\"file:///etc/passwd\"&gt;"},
        {"plain \xE2\x82\xAC", "plain \xE2\x82\xAC"},
    };
    for (const Case& c : cases) EXPECT_EQ(desktop::SessionNotificationCenter::escapedBody(c.text), c.body) << c.text;

    auto recorder = testsupport::NotificationRecorder::start();
    ASSERT_NE(recorder, nullptr);
    desktop::SessionNotificationCenter center;
    // The third argument reaches the service as the image-path hint, unescaped, spaces included.
    center.deliver("Tavlo", "<b>x</b> & y", "/tmp/a picture.png");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder->calls().empty(); }, 5000));
    EXPECT_EQ(recorder->calls()[0].body, "&lt;b&gt;x&lt;/b&gt; &amp; y");
    EXPECT_EQ(recorder->calls()[0].hints.value(QStringLiteral("image-path")).toString(),
              QStringLiteral("/tmp/a picture.png"));
}

}  // namespace
