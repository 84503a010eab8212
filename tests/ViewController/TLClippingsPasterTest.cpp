// The panel's paste on its own (no panel): the keys held hold it back, the
// window is kept and told when the script has run, the script presses the
// keys of the window pasted into, and the first paste installs the helper the
// bundle carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ViewController/TLClippingsPaster.h"
#include "kit/TLPasteScript.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "tests/ViewController/ClippingsPanelFixture.h"
#include "tests/support/FakeFrontApplication.h"
#include "tests/support/Wait.h"

namespace {

using namespace panelTest;

class PasterTest : public ClippingsPanelTest {
protected:
    void SetUp() override {
        ClippingsPanelTest::SetUp();
        front_->setLastForeign(desktop::AppIdentity{"org.example.Editor", "Editor", 42});
        front_->setOnActivate([this] { events_.push_back("activate"); });
        auto& center = foundation::NotificationCenter::defaultCenter();
        observers_.emplace_back(
            center, center.addObserver(TLPanelTemporarilyResignKey, nullptr,
                                       [this](const foundation::Notification&) { events_.push_back("resign"); }));
        observers_.emplace_back(
            center, center.addObserver(TLPanelRegainKeyWindow, nullptr,
                                       [this](const foundation::Notification&) { events_.push_back("regain"); }));
    }
    void TearDown() override {
        // A script still running when the test's folders go would fail.
        EXPECT_TRUE(
            testsupport::waitUntil([] { return TLPasteScript::runningCount() == 0; }, std::chrono::seconds(30)));
        observers_.clear();
        foundation::Bundle::setMainBundlePath({});
        ClippingsPanelTest::TearDown();
    }
    TLClippingsPaster make() {
        return TLClippingsPaster(
            {[this] { return modifiers_; }, [this] { return front_; }, [this] { return pasteboardManager_; },
             [](double seconds, std::function<void()> block) {
                 dispatch::after(seconds, dispatch::Queue::main(), std::move(block));
             },
             [this](const std::string& title, const std::string&) { told_.push_back(title); }, [this] { ++beeps_; }});
    }
    static void installScript(const std::string& body) {
        fs::create_directories(foundation::Paths::applicationScripts());
        std::ofstream(TLPasteScript::scriptPath()) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(TLPasteScript::scriptPath(), fs::perms(0700));
    }

    std::shared_ptr<testsupport::FakeFrontApplication> front_ = std::make_shared<testsupport::FakeFrontApplication>();
    std::shared_ptr<TLPasteboardManager> pasteboardManager_;
    Qt::KeyboardModifiers modifiers_ = Qt::NoModifier;
    std::vector<std::string> events_;
    std::vector<std::string> told_;
    int beeps_ = 0;
    std::vector<foundation::ObserverRegistration> observers_;
};

TEST_F(PasterTest, KeysHeldHoldThePasteAndTheWindowIsToldWhenTheScriptHasRun) {
    installScript("exit 0");
    auto paster = make();
    modifiers_ = Qt::ControlModifier;
    paster.pasteInActiveApp(true);
    advance(0.3);
    EXPECT_EQ(front_->activations(), 0) << "Ctrl is held";
    modifiers_ = Qt::KeypadModifier;  // none of Shift, Ctrl, Alt and Super: nothing held back
    advance(TLClippingsPaster::kModifierPollInterval);
    advance(TLClippingsPaster::kPasteDelay);
    EXPECT_EQ(front_->activations(), 1);
    ASSERT_TRUE(testsupport::waitUntil([this] { return events_.size() == 3; }, std::chrono::seconds(30)));
    EXPECT_EQ(events_, (std::vector<std::string>{"resign", "activate", "regain"}));

    // Without retainKey the window is neither kept nor told.
    events_.clear();
    paster.pasteInActiveApp(false);
    advance(TLClippingsPaster::kPasteDelay);
    EXPECT_TRUE(testsupport::waitUntil([] { return TLPasteScript::runningCount() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(events_, std::vector<std::string>{"activate"});
    EXPECT_TRUE(told_.empty());
}

// A terminal takes Ctrl+V for a control character: the script is told the
// keys the window pastes with, and where those paste the PRIMARY selection
// (xterm's Shift+Insert) the clipboard's content is lent there while the
// keys go out, and PRIMARY has what it held before once the script has run.
TEST_F(PasterTest, TheScriptPressesTheKeysOfTheWindowPastedInto) {
    useMemoryClipboard(front_);
    pasteboardManager_ = manager_;
    desktop::PasteboardItem copied;
    copied.setString(foundation::kUTTypeUTF8PlainText, "pasted text");
    desktop::PasteboardItem selected;
    selected.setString(foundation::kUTTypeUTF8PlainText, "selected before");
    const fs::path pressed = home_.root() / "pressed";
    const fs::path go = home_.root() / "go";
    // The script says what it was asked to press, then runs on until the test lets it end.
    installScript("printf '%s\\n' \"$#:$1\" > '" + pressed.string() + "'; while [ ! -e '" + go.string() +
                  "' ]; do sleep 0.05; done");
    auto paster = make();
    struct Row {
        std::optional<desktop::WindowClaims> window;
        const char* arguments;
        bool primary;
    };
    const Row rows[] = {
        {desktop::WindowClaims{"", "xterm", "XTerm", "xterm"}, "1:shift+insert", true},
        {desktop::WindowClaims{"", "konsole", "konsole", "konsole"}, "1:ctrl+shift+v", false},
        {desktop::WindowClaims{"org.gnome.gedit", "gedit", "Gedit", "gedit"}, "1:ctrl+v", false},
        {std::nullopt, "1:ctrl+v", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments);
        // PRIMARY holds another program's selection; the clipboard what the paste copied.
        memory_->setPrimarySelection({selected});
        memory_->clearContents();
        ASSERT_TRUE(memory_->writeItems({copied}));
        fs::remove(pressed);
        fs::remove(go);
        front_->setLastForeignClaims(row.window);
        paster.pasteInActiveApp(false);
        advance(TLClippingsPaster::kPasteDelay);
        ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(pressed); }, std::chrono::seconds(30)));
        std::ifstream in(pressed);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, row.arguments);
        EXPECT_EQ(memory_->primarySelection(), std::vector<desktop::PasteboardItem>{row.primary ? copied : selected});
        EXPECT_EQ(memory_->primaryLoanActive(), row.primary);
        { std::ofstream file(go); }
        ASSERT_TRUE(
            testsupport::waitUntil([] { return TLPasteScript::runningCount() == 0; }, std::chrono::seconds(30)));
        EXPECT_FALSE(memory_->primaryLoanActive());
        EXPECT_EQ(memory_->primarySelection(), std::vector<desktop::PasteboardItem>{selected});
    }
}

TEST_F(PasterTest, TheFirstPasteInstallsTheBundlesHelperAndSaysSoOnce) {
    const fs::path bundle = home_.root() / "bundle";
    fs::create_directories(bundle);
    std::ofstream(bundle / "Info.plist") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                         << "<plist version=\"1.0\"><dict/></plist>\n";
    std::ofstream(bundle / "Paste.scpt") << "#!/bin/sh\nexit 0\n";
    fs::permissions(bundle / "Paste.scpt", fs::perms(0755));
    foundation::Bundle::setMainBundlePath(bundle);
    auto paster = make();

    // Something else in the helper's place: nothing is installed, and the user hears why.
    fs::create_directories(TLPasteScript::scriptPath());
    EXPECT_FALSE(paster.ensurePasteHelper());
    EXPECT_EQ(beeps_, 1);
    EXPECT_EQ(told_, std::vector<std::string>{TLClippingsPaster::kHelperFailedTitle});
    EXPECT_FALSE(TLClippingsPaster::pasteScriptIsInstalled());

    fs::remove_all(TLPasteScript::scriptPath());
    told_.clear();
    EXPECT_TRUE(paster.ensurePasteHelper());
    EXPECT_TRUE(paster.ensurePasteHelper());
    EXPECT_TRUE(TLClippingsPaster::pasteScriptIsInstalled());
    EXPECT_EQ(told_, std::vector<std::string>{TLClippingsPaster::kHelperInstalledTitle}) << "said once";
    EXPECT_EQ(beeps_, 1);
}

}  // namespace
