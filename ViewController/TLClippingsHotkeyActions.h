#pragma once
// How the global hotkeys' notifications reach the clippings panel, on the
// main thread, from whichever thread posts them: the next-list, copy-next and
// paste-next presses each run in a turn of the event loop of their own, in
// the order pressed, the next one once the copy the last one made has landed;
// a numbered copy or paste takes only the latest position while one waits (a
// held key repeats faster than a copy may finish). It also tells the user
// what happened through a desktop notification, one of ours at a time.
//
// Main queue only, except where an operation says otherwise.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"

class TLPasteboardManager;
namespace desktop {
class UserNotificationCenter;
}

class TLClippingsHotkeyActions {
public:
    // What the hotkeys make the panel do, and the pasteboard manager whose
    // copies a press waits for (none: no waiting).
    struct Target {
        std::function<void()> nextList;
        std::function<void()> copyNext;
        std::function<void()> pasteNext;
        std::function<bool(int64_t position)> copyAtIndex;
        std::function<void(int64_t position)> pasteAtIndex;
        std::function<std::shared_ptr<TLPasteboardManager>()> pasteboardManager;
    };

    // Observes the hotkeys' notifications until it goes; the target's
    // operations run only while it lives.
    explicit TLClippingsHotkeyActions(Target target);
    ~TLClippingsHotkeyActions();
    TLClippingsHotkeyActions(const TLClippingsHotkeyActions&) = delete;
    TLClippingsHotkeyActions& operator=(const TLClippingsHotkeyActions&) = delete;

    // Numbered actions waiting to run: at most 1. Any thread.
    size_t pendingNumberedActions() const;
    // Next-list, copy-next and paste-next presses waiting for their turn. Any thread.
    size_t waitingPresses() const;

    // The desktop's notifications (asked when the first is shown); none: the session's.
    void setUserNotificationCenter(std::function<std::shared_ptr<desktop::UserNotificationCenter>()> center);
    // Shows a notification in place of the one of ours shown before.
    void notifyUser(const std::string& title, const std::string& text, const std::string& imagePath = {});

    // The first characters of text, cut between characters (never inside a
    // character's bytes): a clipping may be megabytes long.
    static std::string notificationText(const std::string& text, size_t characters);

private:
    struct State;
    // Runs the first waiting press in a turn of its own, then queues the next.
    static void runPressTurn(std::weak_ptr<State> state);

    std::shared_ptr<State> state_;
    std::vector<foundation::ObserverRegistration> observers_;
};
