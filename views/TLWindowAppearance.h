#pragma once
// A small window of the shell (the preferences, About) in the theme's
// colours: the window and the controls in it take the light or the dark
// palette, at once and again at each change of the appearance setting.
// Main queue only; the window outlives this.
#include <QColor>
#include <QPalette>

#include "platform/foundation/NotificationCenter.h"

class QWidget;

class TLWindowAppearance {
public:
    // lightBackground: the window's background in the light theme; invalid
    // for the application's own.
    explicit TLWindowAppearance(QWidget& window, QColor lightBackground = {});
    TLWindowAppearance(const TLWindowAppearance&) = delete;
    TLWindowAppearance& operator=(const TLWindowAppearance&) = delete;

    // The palette of the theme: the application's in the light one, with the
    // background given.
    static QPalette palette(bool dark, const QColor& lightBackground);
    // Sets the palette of the theme in force now.
    void update();
    // Alerts, menus and the lists a control pops up are windows of their own
    // and take the application's palette, not their parent's: in the dark
    // theme the application takes it too, and the desktop's again in the light.
    static void applyToApplication();

private:
    QWidget& window_;
    QColor lightBackground_;
    foundation::ObserverRegistration observer_;
};
