/*
 * Draws the sync button's icon: a sync or no-sync picture, tinted for the panel's appearance and
 * turned by a 0 to 360 degree animation while a sync runs. A click opens the sync preferences when
 * sync is off; otherwise it starts a turn and a sync. showStatus and the sync's completion set
 * syncing_. Each finished turn starts another while syncing_ holds, so the icon always stops
 * upright at the end of a turn. Callbacks hold self_ weakly, so work that arrives after
 * destruction does nothing.
 */
#include "TLClippingsSyncButton.h"

#include <QAbstractButton>
#include <QPainter>
#include <QVariantAnimation>

#include "TLClippingsPanelImages.h"
#include "kit/TLSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "views/NSImageExtras.h"

TLClippingsSyncButton::TLClippingsSyncButton(QAbstractButton& button, std::function<bool()> darkMode)
    : button_(button), darkMode_(std::move(darkMode)), self_(std::make_shared<TLClippingsSyncButton*>(this)) {}

TLClippingsSyncButton::~TLClippingsSyncButton() {
    // Resetting first makes pending callbacks fail to lock.
    self_.reset();
    // Its frames would reach this object.
    if (animation_) {
        // Disconnecting before deleting keeps valueChanged and finished from calling into this
        // destroyed object.
        QObject::disconnect(animation_, nullptr, nullptr, nullptr);
        delete animation_;
    }
}

void TLClippingsSyncButton::updateImage() {
    QString name = TLSettings()->boolForKey(TLUserDefaultsSyncEnabled) ? QStringLiteral("icon-sync")
                                                                       : QStringLiteral("icon-nosync");
    QImage picture = TLClippingsPanelImages::image(name, TLClippingsPanelImages::kIconSize * 2);
    QImage image = NSImageExtras::colorizedImage(picture, TLClippingsPanelImages::tintColor(darkMode_()));
    // Before the first animation the angle is 0 and the icon is drawn unturned.
    double angle = animation_ ? animation_->currentValue().toDouble() : 0;
    if (angle != 0) {
        QImage turned(image.size(), QImage::Format_ARGB32_Premultiplied);
        turned.fill(Qt::transparent);
        QPainter painter(&turned);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Turns about the image's centre: move the origin to the centre, rotate, then move it
        // back.
        painter.translate(image.width() / 2.0, image.height() / 2.0);
        painter.rotate(angle);
        painter.translate(-image.width() / 2.0, -image.height() / 2.0);
        painter.drawImage(0, 0, image);
        painter.end();
        image = turned;
    }
    button_.setIcon(QPixmap::fromImage(image));
}

void TLClippingsSyncButton::showStatus(std::optional<std::string> status) {
    std::weak_ptr<TLClippingsSyncButton*> alive = self_;
    // Any status, even an empty string, counts as a sync running.
    auto work = [alive, status] {
        auto self = alive.lock();
        if (!self) return;
        if (status) {
            (*self)->syncing_ = true;
            (*self)->startAnimating();
        } else {
            (*self)->syncing_ = false;
        }
    };
    auto main = dispatch::Queue::main();
    // On the main queue the work runs at once; from any other queue it is posted to the main
    // queue.
    if (main->isCurrent()) work();
    else main->async(work);
}

bool TLClippingsSyncButton::isAnimating() const {
    return animation_ && animation_->state() == QAbstractAnimation::Running;
}

void TLClippingsSyncButton::startAnimating() {
    // A running turn is never restarted midway.
    if (isAnimating()) return;
    if (!animation_) {
        // Made once and parented to the button, then restarted for each turn.
        animation_ = new QVariantAnimation(&button_);
        animation_->setStartValue(0.0);
        animation_->setEndValue(360.0);
        animation_->setDuration(int(kTurnSeconds * 1000));
        animation_->setEasingCurve(QEasingCurve::Linear);
        QObject::connect(animation_, &QVariantAnimation::valueChanged, &button_, [this] { updateImage(); });
        // A sync that ends lets the current turn finish.
        QObject::connect(animation_, &QAbstractAnimation::finished, &button_, [this] {
            if (syncing_) startAnimating();
            else updateImage();
        });
    }
    animation_->start();
}

void TLClippingsSyncButton::clicked() {
    if (!TLSettings()->boolForKey(TLUserDefaultsSyncEnabled)) {
        foundation::Notification notification{TLShowPreferencesWindow, nullptr, std::string("sync"), {}};
        foundation::NotificationCenter::defaultCenter().post(notification);
        return;
    }
    // A click while a sync runs or the icon turns does nothing.
    if (syncing_ || isAnimating()) return;
    startAnimating();
    sync();
}

void TLClippingsSyncButton::sync() {
    std::weak_ptr<TLClippingsSyncButton*> alive = self_;
    // Reports the end with no status, so the current turn finishes and the icon stops.
    auto done = [alive] {
        if (auto self = alive.lock()) (*self)->showStatus(std::nullopt);
    };
    // Without a sync engine nothing happens.
    if (syncAction_) syncAction_(done);
    else done();
}

void TLClippingsSyncButton::syncEnabled() {
    // Starts one turn; it goes on only if showStatus reports a sync.
    updateImage();
    startAnimating();
}

// Only the picture changes; a running turn is left to finish.
void TLClippingsSyncButton::syncDisabled() { updateImage(); }
