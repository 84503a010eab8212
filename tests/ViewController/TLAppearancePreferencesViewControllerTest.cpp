// The Appearance pane: what each control shows of the settings, what it writes
// and which notifications follow, the width steps that keep the window's
// centre, and the alert when the tray icon is switched off.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QSlider>

#include "ViewController/TLAppearancePreferencesViewController.h"
#include "hotkeys/HKShortcut.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/Alert.h"
#include "platform/foundation/FrameString.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/TempHome.h"

namespace {

using foundation::PlistValue;
using AppearancePane = TLAppearancePreferencesViewController;
using Names = std::vector<std::string>;

// Collects the names of every notification starting with "TL" posted during the test, so each test
// can check which settings changes were announced and in what order.
class TLAppearancePreferencesViewControllerTest : public ::testing::Test {
protected:
    TLAppearancePreferencesViewControllerTest() {
        auto& center = foundation::NotificationCenter::defaultCenter();
        observer_ = center.addObserver({}, nullptr, [this](const foundation::Notification& n) {
            // rfind from position 0 can only match at the start, so this is a prefix test on the
            // name.
            if (n.name.rfind("TL", 0) == 0) posted_.push_back(n.name);
        });
    }
    // The observer is removed with the fixture, so posts from later tests never reach a destroyed
    // posted_.
    ~TLAppearancePreferencesViewControllerTest() override {
        foundation::NotificationCenter::defaultCenter().removeObserver(observer_);
    }
    static std::shared_ptr<foundation::UserDefaults> suite() { return foundation::UserDefaults::applicationGroup(); }
    // A missing frame reads as "(none)", so expectations compare plain strings.
    static std::string frame() { return suite()->stringForKey(TLUserDefaultsWindowFrame).value_or("(none)"); }

    testsupport::TempHome home_;
    foundation::NotificationCenter::Token observer_;
    Names posted_;
};

TEST_F(TLAppearancePreferencesViewControllerTest, TheWidthSliderStepsAndKeepsTheWindowsCentre) {
    struct Row {
        double width;
        int slider;
    };
    // Widths up to 280 give 0, above 280 up to 320 give 25, up to 360 give 50, up to 400 give 75,
    // and anything wider gives 100. A width of 280.5 already counts as the next step.
    for (Row row : {Row{0, 0}, Row{280, 0}, Row{280.5, 25}, Row{300, 25}, Row{320, 25}, Row{321, 50}, Row{360, 50},
                    Row{400, 75}, Row{401, 100}, Row{5000, 100}})
        EXPECT_EQ(AppearancePane::sliderValueForWidth(row.width), row.slider) << row.width;
    // Going the other way, each quarter of the slider adds 40 points: 0 gives 280, 1 to 25 give
    // 320, 26 to 50 give 360, 51 to 75 give 400, and 76 to 100 give 440.
    for (Row row : {Row{280, 0}, Row{320, 1}, Row{320, 25}, Row{360, 26}, Row{360, 50}, Row{400, 75}, Row{440, 76},
                    Row{440, 100}})
        EXPECT_EQ(AppearancePane::widthForSliderValue(row.slider), row.width) << row.slider;

    // A frame 300 wide reads as slider 25, and building the pane posts nothing.
    suite()->setObject(PlistValue(std::string("{{100, 50}, {300, 600}}")), TLUserDefaultsWindowFrame);
    AppearancePane pane;
    EXPECT_EQ(pane.windowWidthSlider()->value(), 25);
    EXPECT_TRUE(posted_.empty());
    // Moving the slider to 50 gives width 360. The x position moves left by half the 60 added,
    // from 100 to 70, so the centre stays at 250, and only the frame key is posted.
    pane.windowWidthSlider()->setValue(50);
    EXPECT_EQ(frame(), "{{70, 50}, {360, 600}}");
    EXPECT_EQ(posted_, Names{TLUserDefaultsWindowFrame});
}

TEST_F(TLAppearancePreferencesViewControllerTest, AFrameThatIsNoFrameShowsZeroAndTheNextMoveStoresAWholeOne) {
    // An integer and an unreadable string both count as no frame. The slider shows 0, and moving
    // it to 25 stores a frame that prints back unchanged with width 320.
    for (PlistValue stored : {PlistValue(int64_t(300)), PlistValue(std::string("garbage"))}) {
        suite()->setObject(stored, TLUserDefaultsWindowFrame);
        AppearancePane pane;
        EXPECT_EQ(pane.windowWidthSlider()->value(), 0);
        pane.windowWidthSlider()->setValue(25);
        auto rect = foundation::FrameString::rectFromString(frame());
        EXPECT_EQ(foundation::FrameString::stringFromRect(rect), frame()) << "a whole frame";
        EXPECT_EQ(rect.width, 320);
    }
}

// Settings are written before the pane is built, so what each control shows comes from the suite
// at construction.
TEST_F(TLAppearancePreferencesViewControllerTest, ControlsShowTheirKeysAndOnlyTheFollowedOnesPost) {
    auto s = suite();
    s->setInteger(2, TLUserDefaultsWindowAppearance);
    s->setBool(true, TLUserDefaultsPlaySounds);
    s->setBool(true, TLUserDefaultsHideWindowOnLaunchKey);
    s->setBool(false, TLUserDefaultsScrollToTopOnActivation);
    s->setBool(true, TLUserDefaultsCloseDetachedWindowOnResignKey);
    s->setInteger(8, TLUserDefaultsRowHeightKey);
    AppearancePane pane;
    EXPECT_EQ(pane.themeButton()->currentIndex(), 2);
    EXPECT_TRUE(pane.soundsButton()->isChecked());
    EXPECT_FALSE(pane.showWindowButton()->isChecked()) << "shown inverted";
    EXPECT_FALSE(pane.scrollToTopButton()->isChecked());
    EXPECT_TRUE(pane.closeDetached()->isChecked());
    EXPECT_EQ(pane.rowHeightSlider()->value(), 8);

    // The four quiet controls write and post nothing.
    pane.soundsButton()->click();
    pane.showWindowButton()->click();
    pane.scrollToTopButton()->click();
    pane.closeDetached()->click();
    // Each click flipped its stored value (sounds from true to false, scroll-to-top from false to
    // true), yet none of the four clicks posts anything.
    EXPECT_FALSE(s->boolForKey(TLUserDefaultsPlaySounds));
    EXPECT_FALSE(s->boolForKey(TLUserDefaultsHideWindowOnLaunchKey));
    EXPECT_TRUE(s->boolForKey(TLUserDefaultsScrollToTopOnActivation));
    EXPECT_FALSE(s->boolForKey(TLUserDefaultsCloseDetachedWindowOnResignKey));
    EXPECT_TRUE(posted_.empty());

    pane.themeButton()->setCurrentIndex(1);
    // updateAppearanceOption is called explicitly after the index change. Each of the two posts is
    // expected once, appearance before row height.
    pane.updateAppearanceOption();
    pane.rowHeightSlider()->setValue(10);
    EXPECT_EQ(s->integerForKey(TLUserDefaultsWindowAppearance), 1);
    EXPECT_EQ(s->integerForKey(TLUserDefaultsRowHeightKey), 10);
    EXPECT_EQ(posted_, (Names{TLUserDefaultsWindowAppearance, TLUserDefaultsRowHeightKey}));
}

// The alert names the tray and the ways back to the window: the Show Tavlo
// hotkey when one is set, and starting Tavlo again, which shows the running
// one's window.
TEST_F(TLAppearancePreferencesViewControllerTest, SwitchingTheIconOffDetachesAnAttachedWindowFirstAndNamesTheHotkey) {
    auto defaults = foundation::UserDefaults::standard();
    // A Show Tavlo hotkey is registered in the standard defaults as an archived shortcut; the
    // alert text below names it as Super+Shift+C.
    defaults->registerDefaults(
        {{TLHotkeyShowApplication, PlistValue(*foundation::KeyedArchiver::archivedData(HKShortcut(8, 0x60000)))}});
    suite()->setBool(true, TLUserDefaultsShowsMenuBarIcon);
    QWidget window;
    // The window owns the pane through its Qt parent, and it is shown so the alert has a window to
    // attach to as a sheet.
    auto* pane = new AppearancePane(&window);
    window.show();
    EXPECT_TRUE(pane->showMenuBarButton()->isChecked());

    // With an attached window, the detach notification comes first and then the icon key; a
    // detached window posts only the icon key.
    for (bool detached : {false, true}) {
        posted_.clear();
        suite()->setBool(detached, TLUserDefaultsWindowIsDetached);
        // Turned back on each round because the previous click switched it off; viewWillAppear
        // then runs before the next click.
        suite()->setBool(true, TLUserDefaultsShowsMenuBarIcon);
        pane->viewWillAppear();
        pane->showMenuBarButton()->click();
        EXPECT_FALSE(suite()->boolForKey(TLUserDefaultsShowsMenuBarIcon));
        if (detached) EXPECT_EQ(posted_, Names{TLUserDefaultsShowsMenuBarIcon});
        else EXPECT_EQ(posted_, (Names{AppearancePane::kDetachWindowNotification, TLUserDefaultsShowsMenuBarIcon}));
        desktop::Alert* sheet = desktop::Alert::attachedSheet(&window);
        ASSERT_NE(sheet, nullptr);
        EXPECT_EQ(sheet->messageText(), "Tray Icon Hidden");
        EXPECT_EQ(sheet->informativeText(),
                  "Press Super+Shift+C (Show Tavlo) or start Tavlo again to show its window.");
        // Answers the sheet with its first button and is expected to report a shown alert. This
        // leaves no sheet for the next round or for the check after the icon is switched back on.
        EXPECT_TRUE(desktop::Alert::answerShown(0));
    }

    // On again: stored and posted, no alert.
    posted_.clear();
    pane->showMenuBarButton()->click();
    EXPECT_TRUE(suite()->boolForKey(TLUserDefaultsShowsMenuBarIcon));
    EXPECT_EQ(posted_, Names{TLUserDefaultsShowsMenuBarIcon});
    EXPECT_EQ(desktop::Alert::attachedSheet(&window), nullptr);
    // Registers an empty set at the end of the test, after the hotkey default has been used.
    defaults->registerDefaults({});
}

// An empty hotkey string selects the sentence that points to the Hotkeys preferences instead of
// naming a key.
TEST(TLAppearancePreferencesTrayIconText, NamesTheHotkeyOnlyWhenOneIsSet) {
    struct Case {
        const char* hotkey;
        const char* text;
    } const cases[] = {
        {"Super+Shift+C", "Press Super+Shift+C (Show Tavlo) or start Tavlo again to show its window."},
        {"", "Start Tavlo again to show its window, or set a Show Tavlo hotkey in the Hotkeys preferences."},
    };
    for (const Case& c : cases) EXPECT_EQ(AppearancePane::trayIconHiddenText(c.hotkey), c.text) << c.hotkey;
}

}  // namespace
