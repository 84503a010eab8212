#pragma once
// One running Tavlo on a device's folders, as a person runs it: its own X
// server (its own clipboard), its own session bus (the bus name keeps one
// instance per session) with the tests' notification service on it. Copies go
// in with xclip on its display; its store is read with sqlite3, read-only,
// beside it; its clipboard with xclip -o; its notifications from the service.

#include <gtest/gtest.h>

#include <signal.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/PlistValue.h"
#include "tests/e2e/AcknowledgedEdits.h"
#include "tests/e2e/CloudAccount.h"
#include "tests/e2e/DeviceProcess.h"
#include "tests/e2e/NotificationWatch.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateServers.h"
#include "tests/support/Wait.h"

namespace e2e {

// One running Tavlo on a device's folders.
class RealProgram {
public:
    explicit RealProgram(DeviceProcess& device) : device_(device) {}
    ~RealProgram() { quit(); }

    // environment: more variables for the program (TAVLO_CLOCK_OFFSET).
    ::testing::AssertionResult start(const std::map<std::string, std::string>& environment = {}) {
        if (!display_) display_ = testsupport::PrivateXServer::start("800x600x24");
        if (!bus_) bus_ = testsupport::PrivateSessionBus::start();
        if (!display_ || !bus_)
            return ::testing::AssertionFailure() << "no X server or session bus for " << device_.name();
        // Kept over a restart, as the session's own notification service would be.
        if (!notifications_) notifications_ = NotificationWatch::start(bus_->address());
        if (!notifications_)
            return ::testing::AssertionFailure() << "no notification service on " << device_.name() << "'s session bus";
        auto env = sessionEnvironment();
        env["QT_QPA_PLATFORM"] = "xcb";
        for (const auto& [name, value] : environment) env[name] = value;
        program_ = testsupport::ChildProcess::start({TAVLO_PROGRAM}, env);
        if (!program_) return ::testing::AssertionFailure() << device_.name() << ": Tavlo did not start";
        const auto launched = [&] {
            return log("General").find("Application did finish launching") != std::string::npos;
        };
        if (!testsupport::waitUntil([&] { return launched() || !program_->running(); }, std::chrono::seconds(60),
                                    std::chrono::milliseconds(100)) ||
            !launched())
            return ::testing::AssertionFailure() << device_.name() << ": Tavlo never finished launching\n"
                                                 << log("General");
        return ::testing::AssertionSuccess();
    }
    // Ends the program as a user quitting it would (its store written).
    void quit() {
        if (!program_ || !program_->running()) return;
        program_->signal(SIGTERM);
        program_->wait(std::chrono::seconds(20));
    }
    void kill() {
        if (program_) program_->signal(SIGKILL), program_->wait(std::chrono::seconds(10));
    }
    // The running program's process (0 when none runs).
    pid_t pid() const { return program_ && program_->running() ? program_->pid() : 0; }
    // Saves each text through the scripting interface as a user's script
    // does over one bus connection, each sent once the one before is
    // answered; then, if given, calls after(i) after the i-th. The time each
    // reply took in milliseconds, and how many saves were not answered.
    struct Saves {
        std::vector<double> replyMs;
        int unanswered = 0;
    };
    Saves saveThroughScripting(size_t count, const std::function<std::string(size_t)>& text,
                               const std::function<void(size_t)>& after = {}) const {
        // The bus connection wants an application; one made here lasts as long as the call.
        static int argc = 1;
        static char name[] = "real-program";
        static char* argv[] = {name, nullptr};
        std::unique_ptr<QCoreApplication> application;
        if (!QCoreApplication::instance()) application = std::make_unique<QCoreApplication>(argc, argv);
        const QString connectionName = QStringLiteral("scripting-") + QString::fromStdString(device_.name());
        Saves saves;
        {
            QDBusConnection bus =
                QDBusConnection::connectToBus(QString::fromStdString(bus_->address()), connectionName);
            for (size_t i = 0; i < count; ++i) {
                QDBusMessage call = QDBusMessage::createMethodCall(
                    QStringLiteral("com.tavlo.Tavlo"), QStringLiteral("/com/tavlo/Tavlo"),
                    QStringLiteral("com.tavlo.Tavlo.Scripting"), QStringLiteral("Save"));
                call << QVariantMap{{QString(), QString::fromStdString(text(i))}};
                const auto sent = std::chrono::steady_clock::now();
                if (bus.call(call, QDBus::Block, 60000).type() != QDBusMessage::ReplyMessage) ++saves.unanswered;
                saves.replyMs.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
                if (after) after(i);
            }
        }
        QDBusConnection::disconnectFromBus(connectionName);
        return saves;
    }
    // The running program's threads, and the processor time it has used so
    // far in clock ticks (user and system); 0 when it does not run.
    size_t threads() const {
        std::error_code error;
        size_t count = 0;
        if (const pid_t id = pid())
            for (std::filesystem::directory_iterator it("/proc/" + std::to_string(id) + "/task", error), end;
                 !error && it != end; it.increment(error))
                ++count;
        return count;
    }
    long long processorTicks() const {
        const pid_t id = pid();
        if (!id) return 0;
        std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
        std::string line;
        std::getline(stat, line);
        // Past the command's closing parenthesis the fields run from the third,
        // the state; utime and stime are the 14th and 15th.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) return 0;
        std::istringstream fields(line.substr(close + 1));
        std::string field;
        long long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14) ticks += std::stoll(field);
        return ticks;
    }
    // The device's environment with this program's display and session bus,
    // for what a user runs beside it (a script of theirs, a client on the bus).
    std::map<std::string, std::string> sessionEnvironment() const {
        auto env = device_.environment();
        env["DISPLAY"] = display_->display();
        env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
        return env;
    }
    // Another program on this device's display copies text, or a PNG file.
    bool copyText(const std::string& text) const {
        return testsupport::runCommand(
                   {"sh", "-c", "printf '%s' \"$0\" | xclip -display \"$1\" -selection clipboard >/dev/null 2>&1", text,
                    display_->display()},
                   std::chrono::seconds(10))
                   .status == 0;
    }
    bool copyImage(const std::string& file) const {
        return testsupport::runCommand(
                   {"sh", "-c", "xclip -display \"$1\" -selection clipboard -t image/png -i \"$0\" >/dev/null 2>&1",
                    file, display_->display()},
                   std::chrono::seconds(10))
                   .status == 0;
    }
    // The text on this device's clipboard; a line ends it, as the reader
    // drops a last line without one.
    std::string clipboard() const {
        std::string text =
            testsupport::runCommand(
                {"sh", "-c", "xclip -display \"$0\" -o -selection clipboard 2>/dev/null; echo", display_->display()},
                std::chrono::seconds(5))
                .output;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Writes settings into the program's settings file, as the Sync pane
    // would; a running program's folder watch reads them and announces each
    // change, and this answers once it has read them.
    ::testing::AssertionResult set(const std::map<std::string, foundation::PlistValue>& values) const {
        if (!pid()) return writeSettings(device_.configHome(), "group.com.tavlo.Tavlo", values);
        return writeSettingsForRunningProgram(device_.configHome(), "group.com.tavlo.Tavlo", values);
    }
    // A person at this device's keyboard and mouse: keys (xdotool's names,
    // "ctrl+shift+n") and typing go to the window with the focus, a click to
    // a point of the panel, from its top left corner.
    bool key(const std::string& keys) const { return xdotool("key --delay 80 " + keys); }
    bool type(const std::string& text) const { return xdotool("type --delay 60 '" + text + "'"); }
    bool clickInPanel(int x, int y) const {
        const std::string panel = visibleWindow("Tavlo");
        return !panel.empty() &&
               xdotool("mousemove --window " + panel + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    }
    // The same from the panel's top right corner, where the header's buttons sit.
    bool clickInPanelFromRight(int fromRight, int y) const {
        const std::string panel = visibleWindow("Tavlo");
        if (panel.empty()) return false;
        const std::string geometry = xdotoolOutput("getwindowgeometry --shell " + panel);
        const auto at = geometry.find("WIDTH=");
        if (at == std::string::npos) return false;
        const int width = std::atoi(geometry.c_str() + at + 6);
        return xdotool("mousemove --window " + panel + " " + std::to_string(width - fromRight) + " " +
                       std::to_string(y) + " click 1");
    }
    // The visible top-level window with this title, or empty.
    std::string visibleWindow(const std::string& title) const {
        std::string id = xdotoolOutput("search --onlyvisible --name '^" + title + "$'");
        return id.substr(0, id.find('\n'));
    }
    // The panel is on show and has the keyboard.
    bool panelHasFocus() const {
        const std::string panel = visibleWindow("Tavlo");
        return !panel.empty() && xdotoolOutput("getwindowfocus") == panel + "\n";
    }
    // The show hotkey, pressed as the user would, until the panel has the keyboard.
    // The key shows the panel, or hides it when the panel holds the keyboard
    // already: the window a launch shows may take the keyboard between a look
    // and a press, so a press that found it hidden is followed by another.
    ::testing::AssertionResult showPanel() const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (!panelHasFocus()) {
            if (std::chrono::steady_clock::now() > end)
                return ::testing::AssertionFailure() << device_.name() << ": the panel did not show with the keyboard";
            if (!key("super+shift+c")) return ::testing::AssertionFailure() << "xdotool failed on " << device_.name();
            testsupport::waitUntil([&] { return panelHasFocus(); }, std::chrono::seconds(5),
                                   std::chrono::milliseconds(100));
        }
        return ::testing::AssertionSuccess();
    }
    // Waits until the store answers query with one identifier of a record of
    // this type, and notes the edit that saved it, with these values, as
    // acknowledged by this device.
    ::testing::AssertionResult saved(const std::string& type, const std::string& query,
                                     std::map<std::string, std::string> values = {}) const {
        std::string id;
        if (!testsupport::waitUntil(
                [&] {
                    id = this->query(query);
                    return !id.empty() && id.find('\n') + 1 == id.size();
                },
                std::chrono::seconds(20), std::chrono::milliseconds(100)))
            return ::testing::AssertionFailure()
                   << device_.name() << " did not save: " << query << " answered \"" << id << "\"";
        id.pop_back();
        if (auto* edits = device_.edits()) edits->saved(device_.name(), type + " " + id, std::move(values));
        return ::testing::AssertionSuccess();
    }
    // The same for a captured text.
    ::testing::AssertionResult captured(const std::string& text) const {
        return saved("Clipping", "SELECT clippingID FROM Clipping WHERE text = '" + text + "'", {{"text", text}});
    }
    // A query on the store, opened read-only beside the running program.
    std::string query(const std::string& sql) const {
        return testsupport::runCommand(
                   {"sqlite3", "-readonly", (device_.dataHome() / "Tavlo" / "datastore").string(), sql},
                   std::chrono::seconds(10))
            .output;
    }
    // The notifications this device has posted (see NotificationWatch).
    NotificationWatch& notifications() { return *notifications_; }
    std::string log(const std::string& context) const {
        return testsupport::runCommand(
                   {"sh", "-c", "cat \"$0\"/Logs/Tavlo/\"$1\"/*.log 2>/dev/null", device_.dataHome().string(), context},
                   std::chrono::seconds(5))
            .output;
    }

private:
    bool xdotool(const std::string& arguments) const {
        return testsupport::runCommand(
                   {"sh", "-c", "DISPLAY=\"$0\" xdotool " + arguments + " >/dev/null 2>&1", display_->display()},
                   std::chrono::seconds(10))
                   .status == 0;
    }
    std::string xdotoolOutput(const std::string& arguments) const {
        return testsupport::runCommand(
                   {"sh", "-c", "DISPLAY=\"$0\" xdotool " + arguments + " 2>/dev/null", display_->display()},
                   std::chrono::seconds(10))
            .output;
    }

    DeviceProcess& device_;
    std::unique_ptr<testsupport::PrivateXServer> display_;
    std::unique_ptr<testsupport::PrivateSessionBus> bus_;
    std::unique_ptr<NotificationWatch> notifications_;
    std::unique_ptr<testsupport::ChildProcess> program_;
};

}  // namespace e2e
