#pragma once
// Answering an alert from the keyboard, as a person does: the key goes to the
// button that has the keyboard, or to the alert itself while none has it.
// For test programs that link Qt's widgets and test library.
#include <QPointer>
#include <QTest>
#include <QWidget>

#include <chrono>

#include "platform/desktop/Alert.h"
#include "tests/support/Wait.h"

namespace testsupport {

// Presses and releases the key in the alert; answers whether the alert then
// closes within limit (a mnemonic shows its button pressed for a moment
// before it answers). The alert may be gone once it closed.
inline bool pressKeyInAlert(desktop::Alert& alert, Qt::Key key, Qt::KeyboardModifiers modifiers = {},
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    QPointer<QWidget> widget = alert.widget();
    if (!widget) return false;
    // Its window has the keyboard, as the window manager gives it to a new
    // dialog (the offscreen platform may give it back to the window below
    // once an earlier alert there closed).
    widget->window()->activateWindow();
    if (!waitUntil([&] { return widget && widget->isActiveWindow(); })) return false;
    QWidget* target = widget->focusWidget() ? widget->focusWidget() : widget.data();
    QTest::keyClick(target, key, modifiers);
    return waitUntil([&] { return !widget || widget->isHidden(); }, limit);
}

}  // namespace testsupport
