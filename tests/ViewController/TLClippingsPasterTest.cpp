// The panel's paste on its own (no panel): the keys held hold it back, the
// window is kept and told when the script has run, and the first paste
// installs the helper the bundle carries.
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
        return TLClippingsPaster({[this] { return modifiers_; }, [this] { return front_; }, [] { return nullptr; },
                                  [](double seconds, std::function<void()> block) {
                                      dispatch::after(seconds, dispatch::Queue::main(), std::move(block));
                                  },
                                  [this](const std::string& title, const std::string&) { told_.push_back(title); },
                                  [this] { ++beeps_; }});
    }
    static void installScript(const std::string& body) {
        fs::create_directories(foundation::Paths::applicationScripts());
        std::ofstream(TLPasteScript::scriptPath()) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(TLPasteScript::scriptPath(), fs::perms(0700));
    }

    std::shared_ptr<testsupport::FakeFrontApplication> front_ = std::make_shared<testsupport::FakeFrontApplication>();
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
