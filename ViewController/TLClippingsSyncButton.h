#pragma once
// The clippings panel's sync button: its picture (on or off with the sync
// setting, tinted for the panel's appearance, turned while it turns), its
// turning while a sync runs (a sync that ends lets the current turn finish),
// and its click: a sync when syncing is on, else the Sync preferences.
//
// Main queue only, except where an operation says otherwise.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QAbstractButton;
class QVariantAnimation;

class TLClippingsSyncButton {
public:
    static constexpr double kTurnSeconds = 1.5;

    // The button it draws and turns, and whether the panel is dark now.
    TLClippingsSyncButton(QAbstractButton& button, std::function<bool()> darkMode);
    ~TLClippingsSyncButton();
    TLClippingsSyncButton(const TLClippingsSyncButton&) = delete;
    TLClippingsSyncButton& operator=(const TLClippingsSyncButton&) = delete;

    // The sync the button asks for (it calls its completion when the sync is over).
    void setSyncAction(std::function<void(std::function<void()> completion)> action) {
        syncAction_ = std::move(action);
    }
    bool syncing() const { return syncing_; }
    // Any thread: a status text starts the button turning, none lets it stop.
    void showStatus(std::optional<std::string> status);
    void startAnimating();
    bool isAnimating() const;
    void clicked();
    // Runs the sync action; without one the sync is over at once.
    void sync();
    // The picture for the sync setting, the appearance and the turn now.
    void updateImage();
    // The sync was turned on (the button turns) or off.
    void syncEnabled();
    void syncDisabled();

private:
    QAbstractButton& button_;
    std::function<bool()> darkMode_;
    bool syncing_ = false;
    QVariantAnimation* animation_ = nullptr;  // made with the first turn
    std::function<void(std::function<void()>)> syncAction_;
    // Work queued elsewhere holds this weakly; it ends with the button's state.
    std::shared_ptr<TLClippingsSyncButton*> self_;
};
