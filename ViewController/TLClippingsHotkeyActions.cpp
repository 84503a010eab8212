#include "TLClippingsHotkeyActions.h"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "kit/TLPasteboardManager.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/desktop/UserNotificationCenter.h"
#include "platform/dispatch/Queue.h"

struct TLClippingsHotkeyActions::State {
    Target target;
    std::function<std::shared_ptr<desktop::UserNotificationCenter>()> makeCenter;
    std::shared_ptr<desktop::UserNotificationCenter> center;

    // The numbered action waiting for the main thread. A held key repeats it
    // faster than a copy may finish: only the latest position is kept.
    struct Numbered {
        int64_t position = 0;
        bool paste = false;
    };
    mutable std::mutex mutex;
    std::optional<Numbered> pending;

    // The next-list, copy-next and paste-next presses waiting for the main
    // thread, in order. Each press counts (it takes the next row), so none is
    // dropped; each runs in a turn of the event loop of its own, so a flood of
    // them holds the main thread no longer than one take does.
    enum class Press { NextList, CopyNext, PasteNext };
    std::deque<Press> presses;
    bool turnQueued = false;
};

namespace {

int64_t positionOf(const foundation::Notification& notification) {
    if (const auto* n = notification.valueAs<int64_t>()) return *n;
    if (const auto* n = notification.valueAs<int>()) return *n;
    return 0;
}

}  // namespace

std::string TLClippingsHotkeyActions::notificationText(const std::string& text, size_t characters) {
    size_t end = 0;
    size_t counted = 0;
    while (end < text.size()) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && counted++ == characters) break;
        ++end;
    }
    return text.substr(0, end);
}

// Runs the first waiting press, and queues the next one's turn behind what
// the event loop has waiting meanwhile and the copy this one made.
void TLClippingsHotkeyActions::runPressTurn(std::weak_ptr<State> weak) {
    dispatch::Queue::main()->async([weak] {
        auto state = weak.lock();
        if (!state) return;
        State::Press press;
        bool more;
        {
            std::lock_guard lock(state->mutex);
            if (state->presses.empty()) {
                state->turnQueued = false;
                return;
            }
            press = state->presses.front();
            state->presses.pop_front();
            more = !state->presses.empty();
            state->turnQueued = more;
        }
        switch (press) {
        case State::Press::NextList: state->target.nextList(); break;
        case State::Press::CopyNext: state->target.copyNext(); break;
        case State::Press::PasteNext: state->target.pasteNext(); break;
        }
        if (!more) return;
        // The next press once this one's copy has landed on the clipboard and
        // in the store, as between presses of a key: a take reads the rows
        // that copy moved.
        if (auto manager = state->target.pasteboardManager ? state->target.pasteboardManager() : nullptr)
            manager->afterPendingCopies([weak] { runPressTurn(weak); });
        else runPressTurn(weak);
    });
}

TLClippingsHotkeyActions::TLClippingsHotkeyActions(Target target) : state_(std::make_shared<State>()) {
    state_->target = std::move(target);
    auto& center = foundation::NotificationCenter::defaultCenter();
    std::weak_ptr<State> weak = state_;
    using Press = State::Press;
    const std::pair<const char*, Press> pressed[] = {{TLHotkeyNextList, Press::NextList},
                                                     {TLHotkeyCopyNextClipping, Press::CopyNext},
                                                     {TLHotkeyPasteNextClippingKey, Press::PasteNext}};
    for (const auto& [name, press] : pressed) {
        auto queue = [weak, press = press](const foundation::Notification&) {
            auto state = weak.lock();
            if (!state) return;
            {
                std::lock_guard lock(state->mutex);
                state->presses.push_back(press);
                if (std::exchange(state->turnQueued, true)) return;  // the queued turn takes it in order
            }
            runPressTurn(weak);
        };
        observers_.emplace_back(center, center.addObserver(name, nullptr, std::move(queue)));
    }

    for (bool paste : {false, true}) {
        auto numbered = [weak, paste](const foundation::Notification& notification) {
            auto state = weak.lock();
            if (!state) return;
            {
                std::lock_guard lock(state->mutex);
                const bool queued = state->pending.has_value();
                state->pending = State::Numbered{positionOf(notification), paste};
                if (queued) return;  // the run queued already takes this one
            }
            dispatch::Queue::main()->async([weak] {
                auto state = weak.lock();
                if (!state) return;
                std::optional<State::Numbered> taken;
                {
                    std::lock_guard lock(state->mutex);
                    taken = std::exchange(state->pending, std::nullopt);
                }
                if (!taken) return;
                if (taken->paste) state->target.pasteAtIndex(taken->position);
                else state->target.copyAtIndex(taken->position);
            });
        };
        observers_.emplace_back(
            center, center.addObserver(paste ? TLPasteClippingAtIndexNotification : TLCopyClippingAtIndexNotification,
                                       nullptr, std::move(numbered)));
    }
}

TLClippingsHotkeyActions::~TLClippingsHotkeyActions() {
    observers_.clear();
    state_.reset();  // work queued on the main queue finds it gone
}

size_t TLClippingsHotkeyActions::pendingNumberedActions() const {
    std::lock_guard lock(state_->mutex);
    return state_->pending ? 1 : 0;
}

size_t TLClippingsHotkeyActions::waitingPresses() const {
    std::lock_guard lock(state_->mutex);
    return state_->presses.size();
}

void TLClippingsHotkeyActions::setUserNotificationCenter(
    std::function<std::shared_ptr<desktop::UserNotificationCenter>()> center) {
    state_->makeCenter = std::move(center);
    state_->center.reset();
}

void TLClippingsHotkeyActions::notifyUser(const std::string& title, const std::string& text,
                                          const std::string& imagePath) {
    State& state = *state_;
    if (!state.center)
        state.center = state.makeCenter ? state.makeCenter() : desktop::UserNotificationCenter::makeSessionCenter();
    if (!state.center) return;
    // One of ours at a time: the new one replaces what is shown.
    state.center->removeAllDelivered();
    state.center->deliver(title, text, imagePath);
}
