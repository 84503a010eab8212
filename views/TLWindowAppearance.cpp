/*
 * Builds the light and dark palettes of the theme and lays them over one small window and over the
 * whole application. The constructor applies the theme at once, then re-runs update() each time
 * the appearance setting is posted, queued onto the window's thread. update() sets the
 * application's palette before the window's own. The first palette request caches the desktop
 * palette before any theme palette has been set on the application, so light mode can later
 * restore it.
 */
#include "TLWindowAppearance.h"

#include <QApplication>
#include <QWidget>

#include "kit/NSColorTavloColors.h"
#include "kit/TLUserDefaultsKeys.h"
#include "kit/TavloKit.h"

namespace {

QColor white(double level) { return QColor::fromRgbF(float(level), float(level), float(level), 1); }

// The desktop's palette, as the application had it before the theme's was
// laid over it.
const QPalette& desktopPalette() {
    // A function-local static is filled once, on the first call, and keeps that palette even after
    // QApplication::setPalette replaces the application's.
    static const QPalette palette = QApplication::palette();
    return palette;
}

}  // namespace

TLWindowAppearance::TLWindowAppearance(QWidget& window, QColor lightBackground)
    : window_(window), lightBackground_(lightBackground) {
    // Without auto-fill the widget would not paint the Window role, so the background colour set
    // by update() would not show.
    window_.setAutoFillBackground(true);
    update();
    // Posted on any thread; the window follows on the main one. A call still
    // queued when the window goes is dropped with it.
    auto& center = foundation::NotificationCenter::defaultCenter();
    // The widget is the context object of the queued call below, so the lambda runs on that
    // widget's thread.
    QWidget* target = &window_;
    observer_ = foundation::ObserverRegistration(
        center,
        center.addObserver(TLUserDefaultsWindowAppearance, nullptr, [this, target](const foundation::Notification&) {
            QMetaObject::invokeMethod(
                target, [this] { update(); }, Qt::QueuedConnection);
        }));
}

QPalette TLWindowAppearance::palette(bool dark, const QColor& lightBackground) {
    // Starting from the cached desktop palette, not the current application palette, keeps dark
    // colours set earlier from leaking into the light result.
    QPalette palette = desktopPalette();
    if (!dark) {
        // The group-less setColor writes the colour into every colour group.
        if (lightBackground.isValid()) palette.setColor(QPalette::Window, lightBackground);
        return palette;
    }
    const QColor text = white(0.9), dimmed = white(0.5);
    // Each of the three groups gets the full dark set; the Disabled group differs only in Light,
    // the text roles and Highlight.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        palette.setColor(group, QPalette::Window, NSColorTavloColors::darkClippingsViewBackgroundColor());
        palette.setColor(group, QPalette::Base, white(0.13));
        palette.setColor(group, QPalette::AlternateBase, white(0.17));
        palette.setColor(group, QPalette::Button, white(0.27));
        // A disabled text is etched in this colour: the background's, so
        // it reads as dimmed and not doubled.
        palette.setColor(group, QPalette::Light, disabled ? white(0.13) : white(0.35));
        palette.setColor(group, QPalette::Midlight, white(0.3));
        palette.setColor(group, QPalette::Mid, white(0.22));
        palette.setColor(group, QPalette::Dark, white(0.1));
        palette.setColor(group, QPalette::Shadow, white(0.0));
        for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText})
            palette.setColor(group, role, disabled ? dimmed : text);
        palette.setColor(group, QPalette::PlaceholderText, dimmed);
        palette.setColor(group, QPalette::Highlight, disabled ? white(0.3) : NSColorTavloColors::appTintColor());
        palette.setColor(group, QPalette::HighlightedText, white(1));
        palette.setColor(group, QPalette::ToolTipBase, white(0.25));
        palette.setColor(group, QPalette::ToolTipText, text);
        palette.setColor(group, QPalette::Link, NSColorTavloColors::appTintColor());
    }
    return palette;
}

void TLWindowAppearance::update() {
    applyToApplication();
    // The window's palette overrides the application's just set, adding the light background it
    // was given.
    window_.setPalette(palette(TavloKit::isDarkMode(), lightBackground_));
}

void TLWindowAppearance::applyToApplication() {
    // In dark mode no light background applies, so an invalid colour is passed.
    const QPalette wanted = TavloKit::isDarkMode() ? palette(true, {}) : desktopPalette();
    // Skipping an equal palette avoids a needless palette-change pass over every widget on each
    // notification.
    if (QApplication::palette() != wanted) QApplication::setPalette(wanted);
}
