/*
 * Checks the kit's small helpers: UUID text, the dark-mode choice, the colour palette, the server
 * date, interface sounds, block timers and a non-owning caster. SetUp makes a fake interface style
 * and a recording sound player the current ones, so the helpers read the fake desktop style and
 * play into the recorder. TearDown clears both, drops any fixed date clock and resets the bundle
 * path, so no test leaks its choices into the next. Settings are written through a fresh
 * application-group handle, the way other parts of the application write them.
 */
#include <gtest/gtest.h>

#include "kit/NSColorTavloColors.h"
#include "kit/NSDateCloudKit.h"
#include "kit/NSObjectSwiftyAs.h"
#include "kit/NSTimerBlocks.h"
#include "kit/TLInterfaceSound.h"
#include "kit/TavloKit.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/support/FakeInterfaceStyle.h"
#include "tests/support/RecordingSoundPlayer.h"
#include "tests/support/TempHome.h"

using foundation::PlistValue;
using foundation::UserDefaults;

namespace {

class KitHelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop::InterfaceStyle::setCurrent(style_);
        desktop::SoundPlayer::setCurrent(sounds_);
        // The same empty path is set again in TearDown, so a test that points the main bundle at
        // the temporary home does not affect the test after it.
        foundation::Bundle::setMainBundlePath({});
    }
    void TearDown() override {
        desktop::InterfaceStyle::setCurrent(nullptr);
        desktop::SoundPlayer::setCurrent(nullptr);
        // Clears a fixed clock such as the one CurrentServerDateAddsTheOffset installs.
        foundation::Date::setClock({});
        foundation::Bundle::setMainBundlePath({});
    }
    // Settings are written as another part of the application would: through a
    // fresh handle onto the suite.
    void setSetting(const std::string& key, PlistValue value) {
        // setObject takes the value first and the key second. A null PlistValue is how the tables
        // write the unset case.
        UserDefaults::applicationGroup()->setObject(value, key);
    }

    // Declared first, so the home is built before the other members and torn down after them.
    testsupport::TempHome home_;
    std::shared_ptr<testsupport::FakeInterfaceStyle> style_ = std::make_shared<testsupport::FakeInterfaceStyle>();
    std::shared_ptr<testsupport::RecordingSoundPlayer> sounds_ = std::make_shared<testsupport::RecordingSoundPlayer>();
};

}  // namespace

// Two calls must differ. The text is 36 characters, with hyphens at 8, 13, 18 and 23, which gives
// the 8-4-4-4-12 grouping. All other characters are upper-case hex digits.
TEST_F(KitHelpersTest, GenerateUUIDIsCanonicalUpperCase) {
    std::string a = TavloKit::generateUUID(), b = TavloKit::generateUUID();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 36u);
    for (size_t i : {8, 13, 18, 23}) EXPECT_EQ(a[i], '-');
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF-"), std::string::npos);
}

// An appearance of 0, or none at all, follows the desktop style. That style counts as dark only
// when it is a string equal to "dark" in any case: "dark " with a blank and the integer 1 do not
// count. An appearance of 1 is light; every other integer, including -1 and 7, is dark; the text
// "1" reads as 1.
TEST_F(KitHelpersTest, IsDarkModeAcrossAppearanceAndDesktopSetting) {
    struct Row {
        const char* name;
        PlistValue appearance;  // null: unset
        PlistValue desktopStyle;
        bool dark;
    };
    const Row rows[] = {
        {"follow, no desktop style", PlistValue(0), PlistValue(), false},
        {"unset follows the desktop", PlistValue(), PlistValue("Dark"), true},
        {"follow, Dark", PlistValue(0), PlistValue("Dark"), true},
        {"follow, dark", PlistValue(0), PlistValue("dark"), true},
        {"follow, DARK", PlistValue(0), PlistValue("DARK"), true},
        {"follow, Light", PlistValue(0), PlistValue("Light"), false},
        {"follow, dark with a blank", PlistValue(0), PlistValue("dark "), false},
        {"follow, not a string", PlistValue(0), PlistValue(1), false},
        {"light despite a dark desktop", PlistValue(1), PlistValue("Dark"), false},
        {"dark", PlistValue(2), PlistValue(), true},
        {"any other value is dark", PlistValue(7), PlistValue(), true},
        {"negative is dark", PlistValue(-1), PlistValue("Light"), true},
        {"numeric text 1 is light", PlistValue("1"), PlistValue("Dark"), false},
    };
    // Each row overwrites both the setting and the desktop style, so no row depends on the one
    // before it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setSetting("TLUserDefaultsWindowAppearance", row.appearance);
        style_->setAppleInterfaceStyle(row.desktopStyle);
        EXPECT_EQ(TavloKit::isDarkMode(), row.dark);
    }
}

// The same getters return different colours once the setting changes, so the palette is computed
// at each call and not cached. Dark mode gives a 0.15 grey background and light mode a 0.95 grey.
TEST_F(KitHelpersTest, PaletteFollowsTheModeAtEachCall) {
    setSetting("TLUserDefaultsWindowAppearance", PlistValue(2));
    EXPECT_EQ(NSColorTavloColors::tableViewBackgroundColor(), QColor::fromRgbF(0.15f, 0.15f, 0.15f));
    EXPECT_EQ(NSColorTavloColors::tlBlueColor(), QColor::fromRgbF(0, 0.75f, 1));
    setSetting("TLUserDefaultsWindowAppearance", PlistValue(1));
    EXPECT_EQ(NSColorTavloColors::tableViewBackgroundColor(), QColor::fromRgbF(0.95f, 0.95f, 0.95f));
    EXPECT_EQ(NSColorTavloColors::tlBlueColor(), QColor::fromRgbF(30 / 255.f, 139 / 255.f, 205 / 255.f));
    EXPECT_EQ(NSColorTavloColors::darkInactiveHeaderColor(), NSColorTavloColors::darkClippingsViewBackgroundColor());
    // Compared within 1e-4 because alphaF is a float and 0.8 need not come back exactly.
    EXPECT_NEAR(NSColorTavloColors::tlDarkBlueColor().alphaF(), 0.8, 1e-4);
    EXPECT_NEAR(NSColorTavloColors::appTintColorWithAlpha(0.3).alphaF(), 0.3, 1e-4);
}

// With the clock fixed at 1700000000 and no offset, the server date is the clock. An offset of
// -3600 gives 1699996400. A NaN offset is ignored, so the date returns to 1700000000.
TEST_F(KitHelpersTest, CurrentServerDateAddsTheOffset) {
    foundation::Date::setClock([] { return 1700000000.0; });
    EXPECT_EQ(NSDateCloudKit::currentServerDate().timeIntervalSince1970(), 1700000000.0);
    setSetting("TLUserDefaultsServerTimeOffset", PlistValue(-3600.0));
    EXPECT_EQ(NSDateCloudKit::currentServerDate().timeIntervalSince1970(), 1700000000.0 - 3600);
    setSetting("TLUserDefaultsServerTimeOffset", PlistValue(std::nan("")));
    EXPECT_EQ(NSDateCloudKit::currentServerDate().timeIntervalSince1970(), 1700000000.0);
}

// With sounds off, neither a load nor a play reaches the player.
TEST_F(KitHelpersTest, SoundsOffMakeNoSoundAtAll) {
    setSetting("TLUserDefaultsPlaySounds", PlistValue(false));
    TLInterfaceSound::saved();
    TLInterfaceSound::beep();
    EXPECT_TRUE(sounds_->loads().empty());
    EXPECT_TRUE(sounds_->plays().empty());
}

// The 1000 saved() calls load "Paste" once. The five names are loaded in order of first use, and
// plays count 1000 + 4 = 1004. Sound files are looked up in the main bundle's resource folder.
TEST_F(KitHelpersTest, EachSoundIsLoadedOnceAndPlayedByName) {
    setSetting("TLUserDefaultsPlaySounds", PlistValue(true));
    for (int i = 0; i < 1000; ++i) TLInterfaceSound::saved();
    TLInterfaceSound::tavlo();
    TLInterfaceSound::error();
    TLInterfaceSound::success();
    TLInterfaceSound::beep();
    EXPECT_EQ(sounds_->loads(), (std::vector<std::string>{"Paste", "Tavlo", "Error", "Success", "Beep"}));
    EXPECT_EQ(sounds_->plays().size(), 1004u);
    EXPECT_EQ(sounds_->plays().back(), "Beep");
    EXPECT_EQ(sounds_->fileOf("Paste").parent_path(), foundation::Bundle::main()->resourcePath());
}

TEST_F(KitHelpersTest, AMissingSoundResourcePlaysNothing) {
    setSetting("TLUserDefaultsPlaySounds", PlistValue(true));
    // The temporary home holds no sound files, so the lookup fails and nothing is played.
    foundation::Bundle::setMainBundlePath(home_.root());  // a bundle without sounds
    TLInterfaceSound::playSoundWithName("Paste");
    EXPECT_TRUE(sounds_->plays().empty());
}

// Under virtual time, advance(1.0) fires the 0.25 s repeating timer at 0.25, 0.5, 0.75 and 1.0,
// which is four ticks. The one-shot 0.5 s timer fires once although its pointer was dropped. A
// timer from timerWithTimeInterval is not scheduled and runs only through fire(). After
// invalidate(), further time adds no ticks.
TEST_F(KitHelpersTest, BlockTimersRunOnTheDispatchClock) {
    dispatch::Clock::useVirtualTime();
    int ticks = 0, once = 0;
    auto tick = NSTimerBlocks::scheduledTimerWithTimeInterval(
        0.25, [&] { ++ticks; }, true);
    NSTimerBlocks::scheduledTimerWithTimeInterval(
        0.5, [&] { ++once; }, false);  // pointer dropped: still fires
    auto unscheduled = NSTimerBlocks::timerWithTimeInterval(
        0.1, [&] { ++once; }, true);
    dispatch::Clock::advance(1.0);
    EXPECT_EQ(ticks, 4);
    EXPECT_EQ(once, 1);
    tick->invalidate();
    dispatch::Clock::advance(1.0);
    EXPECT_EQ(ticks, 4);
    EXPECT_FALSE(tick->isValid());
    unscheduled->fire();
    EXPECT_EQ(once, 2);
    NSTimerBlocks::jdExecuteSimpleBlock(*NSTimerBlocks::timerWithTimeInterval(1, nullptr, false));  // no block: nothing
    // Real time is restored so later tests do not run on the virtual clock.
    dispatch::Clock::useRealTime();
}

namespace {
// The virtual destructor gives the hierarchy runtime type information, which lets a Cat be told
// apart from a Dog through an Animal pointer.
struct Animal {
    virtual ~Animal() = default;
};
struct Cat : Animal {};
struct Dog : Animal {};
}  // namespace

// After the only owner resets, to<Cat>() gives null, so the caster holds no owning reference.
// Casting to the wrong type gives null while the object is alive.
TEST_F(KitHelpersTest, SwiftyAsCastsWithoutKeepingTheObject) {
    std::shared_ptr<Animal> cat = std::make_shared<Cat>();
    auto caster = NSObjectSwiftyAs::as(cat);
    EXPECT_EQ(caster.to<Cat>(), cat);
    EXPECT_EQ(caster.to<Dog>(), nullptr);
    cat.reset();
    EXPECT_EQ(caster.to<Cat>(), nullptr);
}
