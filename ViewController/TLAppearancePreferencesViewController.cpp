/*
 * The Appearance preferences pane: a form of one combo box, five check boxes and two sliders, each
 * tied to one settings key. The controls are filled from the settings in the constructor and again
 * on every show, with loading_ set so that the change signals this filling raises write nothing
 * back. Each user change runs one update method, which writes its key through TLSettings,
 * synchronises, and for the theme, tray icon, row height and window frame posts a notification
 * named after the key. The width slider maps to and from stored window widths through the
 * kWidthSteps table.
 */
#include "TLAppearancePreferencesViewController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QSlider>

#include <array>

#include "hotkeys/HKShortcutView.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/Alert.h"
#include "platform/foundation/FrameString.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

namespace {

// Stored widths up to each bound show the slider at its step; a slider value
// up to the step stores the width beside it.
struct WidthStep {
    // Inclusive upper bound of the stored widths shown at this row's slider position; the last
    // row's bound takes any finite width.
    double upToWidth;
    // Slider position for this row, and also the highest slider value that stores this row's
    // width.
    int slider;
    double width;
};
// Rows are searched in order and the first match wins, so bounds and positions must both rise row
// by row. Example: a stored width of 300 shows at position 25, as 320 is the first bound not below
// it; a slider value of 30, reached by the keyboard, stores 360, as 50 is the first position not
// below it.
constexpr std::array<WidthStep, 5> kWidthSteps = {{
    {280, 0, 280},
    {320, 25, 320},
    {360, 50, 360},
    {400, 75, 400},
    {1e300, 100, 440},
}};

// QSlider clamps a stored row height outside 1 to 20 to the nearer end when showing it, and
// nothing is written back until the user moves it.
constexpr int kRowHeightMinimum = 1;
constexpr int kRowHeightMaximum = 20;

}  // namespace

TLAppearancePreferencesViewController::TLAppearancePreferencesViewController(QWidget* parent)
    : QWidget(parent), themeButton_(new QComboBox(this)),
      showMenuBarButton_(new QCheckBox(QStringLiteral("Show icon in the tray"), this)),
      soundsButton_(new QCheckBox(QStringLiteral("Play sounds"), this)),
      showWindowButton_(new QCheckBox(QStringLiteral("Show the window when Tavlo starts"), this)),
      scrollToTopButton_(new QCheckBox(QStringLiteral("Select the first clipping when the window opens"), this)),
      closeDetached_(new QCheckBox(QStringLiteral("Close the detached window when it loses focus"), this)),
      rowHeightSlider_(new QSlider(Qt::Horizontal, this)), windowWidthSlider_(new QSlider(Qt::Horizontal, this)) {
    setObjectName(QStringLiteral("Appearance"));
    // Item indexes are the stored values: 0 follows the desktop, 1 light, 2 dark.
    themeButton_->addItems({QStringLiteral("Follow the desktop"), QStringLiteral("Light"), QStringLiteral("Dark")});
    rowHeightSlider_->setRange(kRowHeightMinimum, kRowHeightMaximum);
    // A range of 0 to 100 with ticks and page steps of 25 puts a tick and a Page Up or Down stop
    // on each of the five positions in kWidthSteps.
    windowWidthSlider_->setRange(0, 100);
    windowWidthSlider_->setTickInterval(25);
    windowWidthSlider_->setTickPosition(QSlider::TicksBelow);
    windowWidthSlider_->setPageStep(25);

    auto* form = new QFormLayout(this);
    form->addRow(QStringLiteral("Theme:"), themeButton_);
    form->addRow(QString(), showMenuBarButton_);
    form->addRow(QString(), soundsButton_);
    form->addRow(QString(), showWindowButton_);
    form->addRow(QString(), scrollToTopButton_);
    form->addRow(QString(), closeDetached_);
    form->addRow(QStringLiteral("Row height:"), rowHeightSlider_);
    form->addRow(QStringLiteral("Window width:"), windowWidthSlider_);

    // Wraps an update method in a slot that does nothing while viewWillAppear fills the controls.
    // The activated and clicked signals come from the user rather than from setCurrentIndex or
    // setChecked, so this guard matters most for the sliders, which repeat the check themselves.
    auto whenUser = [this](void (TLAppearancePreferencesViewController::*action)()) {
        return [this, action] {
            if (!loading_) (this->*action)();
        };
    };
    connect(themeButton_, &QComboBox::activated, this,
            whenUser(&TLAppearancePreferencesViewController::updateAppearanceOption));
    connect(showMenuBarButton_, &QCheckBox::clicked, this,
            whenUser(&TLAppearancePreferencesViewController::updateMenuBarVisibility));
    connect(soundsButton_, &QCheckBox::clicked, this,
            whenUser(&TLAppearancePreferencesViewController::updateSoundsOption));
    connect(showWindowButton_, &QCheckBox::clicked, this,
            whenUser(&TLAppearancePreferencesViewController::updateWindowOnLaunchOption));
    connect(scrollToTopButton_, &QCheckBox::clicked, this,
            whenUser(&TLAppearancePreferencesViewController::updateSelectFirstClippingOption));
    connect(closeDetached_, &QCheckBox::clicked, this,
            whenUser(&TLAppearancePreferencesViewController::updateCloseDetachedWindowOption));
    // Sliders write once the user lets go (or on each step of the keyboard).
    connect(rowHeightSlider_, &QSlider::valueChanged, this, [this] {
        // While a drag holds the slider down, each passing value is skipped; keyboard and page
        // steps move it with the slider up, so each of them writes at once.
        if (!loading_ && !rowHeightSlider_->isSliderDown()) updateRowHeight();
    });
    // The drag's final value is written once, on release.
    connect(rowHeightSlider_, &QSlider::sliderReleased, this, [this] { updateRowHeight(); });
    connect(windowWidthSlider_, &QSlider::valueChanged, this, [this] {
        if (!loading_ && !windowWidthSlider_->isSliderDown()) updateWindowWidth();
    });
    connect(windowWidthSlider_, &QSlider::sliderReleased, this, [this] { updateWindowWidth(); });
    viewWillAppear();
}

TLAppearancePreferencesViewController::~TLAppearancePreferencesViewController() = default;

// Re-reads the settings on every show, so changes made elsewhere while the pane was hidden appear.
void TLAppearancePreferencesViewController::showEvent(QShowEvent* event) {
    viewWillAppear();
    QWidget::showEvent(event);
}

// Returns the position of the first row whose bound is not below the width. A NaN width fails
// every comparison and takes the last row's position.
int TLAppearancePreferencesViewController::sliderValueForWidth(double width) {
    for (const WidthStep& step : kWidthSteps)
        if (width <= step.upToWidth) return step.slider;
    return kWidthSteps.back().slider;
}

// Returns the width of the first row whose position is not below the value; a value above 100
// takes the last row's width.
double TLAppearancePreferencesViewController::widthForSliderValue(int value) {
    for (const WidthStep& step : kWidthSteps)
        if (value <= step.slider) return step.width;
    return kWidthSteps.back().width;
}

// Every setter below raises change signals, so loading_ stays true until all controls are filled.
void TLAppearancePreferencesViewController::viewWillAppear() {
    auto suite = TLSettings();
    loading_ = true;
    int64_t appearance = suite->integerForKey(TLUserDefaultsWindowAppearance);
    // A stored appearance outside the item range shows as the last item, so 5 or -1 shows Dark;
    // nothing is written until the user picks.
    themeButton_->setCurrentIndex(appearance >= 0 && appearance < themeButton_->count() ? int(appearance)
                                                                                        : themeButton_->count() - 1);
    showMenuBarButton_->setChecked(suite->boolForKey(TLUserDefaultsShowsMenuBarIcon));
    soundsButton_->setChecked(suite->boolForKey(TLUserDefaultsPlaySounds));
    // The box says show while the key stores hide, so the value is negated here and again when it
    // is written.
    showWindowButton_->setChecked(!suite->boolForKey(TLUserDefaultsHideWindowOnLaunchKey));
    scrollToTopButton_->setChecked(suite->boolForKey(TLUserDefaultsScrollToTopOnActivation));
    closeDetached_->setChecked(suite->boolForKey(TLUserDefaultsCloseDetachedWindowOnResignKey));
    rowHeightSlider_->setValue(int(suite->integerForKey(TLUserDefaultsRowHeightKey)));
    std::string frame = suite->stringForKey(TLUserDefaultsWindowFrame).value_or(std::string());
    // The stored frame string is parsed and its width snapped to a slider position through the
    // table.
    windowWidthSlider_->setValue(sliderValueForWidth(foundation::FrameString::rectFromString(frame).width));
    loading_ = false;
}

void TLAppearancePreferencesViewController::updateAppearanceOption() {
    auto suite = TLSettings();
    suite->setInteger(themeButton_->currentIndex(), TLUserDefaultsWindowAppearance);
    suite->synchronize();
    foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsWindowAppearance);
}

// An empty showHotkey means no Show shortcut is set, and the text points to the Hotkeys
// preferences instead.
std::string TLAppearancePreferencesViewController::trayIconHiddenText(const std::string& showHotkey) {
    if (showHotkey.empty())
        return "Start Tavlo again to show its window, or set a Show Tavlo hotkey in the Hotkeys preferences.";
    return "Press " + showHotkey + " (Show Tavlo) or start Tavlo again to show its window.";
}

// When the icon is being hidden, the user is first told how to get the window back, with the Show
// shortcut read through an HKShortcutView bound to its key, and the window is asked to detach
// unless it already is.
void TLAppearancePreferencesViewController::updateMenuBarVisibility() {
    auto suite = TLSettings();
    bool shows = showMenuBarButton_->isChecked();
    suite->setBool(shows, TLUserDefaultsShowsMenuBarIcon);
    if (!shows) {
        HKShortcutView reader;
        reader.setAssociatedUserDefaultsKey(std::string(TLHotkeyShowApplication));
        std::string hotkey;
        // The hotkey text is the modifier string followed by the key's string.
        if (const auto& shortcut = reader.shortcutValue())
            hotkey = shortcut->modifierFlagsString() + shortcut->keyCodeString();
        // Kept in alert_ so the alert outlives this method while its sheet is up; the next hiding
        // replaces it, and its completion does nothing.
        alert_ = std::make_unique<desktop::Alert>();
        auto& alert = alert_;
        alert->setMessageText(kTrayIconHiddenTitle);
        alert->setInformativeText(trayIconHiddenText(hotkey));
        alert->addButtonWithTitle("OK");
        alert->beginSheetModalForWindow(window(), [](int) {});
        // The window hangs from the icon that is going away.
        if (!suite->boolForKey(TLUserDefaultsWindowIsDetached))
            foundation::NotificationCenter::defaultCenter().post(kDetachWindowNotification);
    }
    // Synchronised in both branches before the notification, so observers read the new value.
    suite->synchronize();
    foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsShowsMenuBarIcon);
}

void TLAppearancePreferencesViewController::updateSoundsOption() {
    auto suite = TLSettings();
    suite->setBool(soundsButton_->isChecked(), TLUserDefaultsPlaySounds);
    suite->synchronize();
}

void TLAppearancePreferencesViewController::updateWindowOnLaunchOption() {
    auto suite = TLSettings();
    // Stored negated: checking the box writes false to the hide key.
    suite->setBool(!showWindowButton_->isChecked(), TLUserDefaultsHideWindowOnLaunchKey);
    suite->synchronize();
}

void TLAppearancePreferencesViewController::updateSelectFirstClippingOption() {
    auto suite = TLSettings();
    suite->setBool(scrollToTopButton_->isChecked(), TLUserDefaultsScrollToTopOnActivation);
    suite->synchronize();
}

void TLAppearancePreferencesViewController::updateCloseDetachedWindowOption() {
    auto suite = TLSettings();
    suite->setBool(closeDetached_->isChecked(), TLUserDefaultsCloseDetachedWindowOnResignKey);
    suite->synchronize();
}

void TLAppearancePreferencesViewController::updateRowHeight() {
    auto suite = TLSettings();
    suite->setInteger(rowHeightSlider_->value(), TLUserDefaultsRowHeightKey);
    suite->synchronize();
    foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsRowHeightKey);
}

void TLAppearancePreferencesViewController::updateWindowWidth() {
    auto suite = TLSettings();
    std::string stored = suite->stringForKey(TLUserDefaultsWindowFrame).value_or(std::string());
    foundation::FrameRect frame = foundation::FrameString::rectFromString(stored);
    // Only x and width of the stored frame change; y and height stay as parsed. Example: x 100 and
    // width 360 moved to 400 gives x 80, so the centre stays at 280.
    double width = widthForSliderValue(windowWidthSlider_->value());
    // The window keeps its centre.
    frame.x += (frame.width - width) / 2;
    frame.width = width;
    suite->setObject(foundation::PlistValue(foundation::FrameString::stringFromRect(frame)), TLUserDefaultsWindowFrame);
    suite->synchronize();
    foundation::NotificationCenter::defaultCenter().post(TLUserDefaultsWindowFrame);
}
