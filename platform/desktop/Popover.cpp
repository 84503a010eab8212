/*
 * Shows a content widget in a frameless tool window whose arrow points at a rectangle of another
 * widget. When the behavior is Transient, Escape, a press outside or the application going
 * inactive closes it. showRelativeToRect records the anchor and calls place, which takes the
 * preferred edge or its opposite, keeps the frame on the screen and positions the arrow. The Frame
 * paints the outline and masks itself to it. Shown popovers sit in one process-wide list, which
 * popoverForWidget and isOutside read, and the frame watches the whole application's events only
 * while shown.
 */
#include "Popover.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace desktop {

namespace {

// Radius in pixels of the body's rounded corners; place also uses it to keep the arrow off the
// corners.
constexpr int kCornerRadius = 6;

// The popovers now shown, in the order they were first shown. showRelativeToRect adds one only on
// its first show; close and the destructor take it out.
std::vector<Popover*>& shownPopovers() {
    static std::vector<Popover*> popovers;
    return popovers;
}

// The edge across the anchor: MinX and MaxX swap, as do MinY and MaxY; MaxY reaches the final
// return.
Popover::Edge opposite(Popover::Edge edge) {
    switch (edge) {
    case Popover::Edge::MinX: return Popover::Edge::MaxX;
    case Popover::Edge::MaxX: return Popover::Edge::MinX;
    case Popover::Edge::MinY: return Popover::Edge::MaxY;
    case Popover::Edge::MaxY: break;
    }
    return Popover::Edge::MinY;
}

bool isHorizontal(Popover::Edge edge) { return edge == Popover::Edge::MinX || edge == Popover::Edge::MaxX; }

}  // namespace

// The popover's window: the body with the content, the arrow on the side that
// faces the anchor, and the watch for presses outside.
class Popover::Frame : public QWidget {
public:
    // No parent, no window frame: the shape comes from reshape's mask, and the body and arrow are
    // painted in paintEvent.
    explicit Frame(Popover* owner) : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint), owner(owner) {
        setObjectName(QStringLiteral("TLPopoverFrame"));
    }

    Popover* owner;
    QColor background;
    // The anchor's side the popover sits on: MaxY puts it below the anchor with the arrow along
    // its top, pointing up.
    Edge edge = Edge::MaxY;
    int arrowAt = 0;  // the arrow's middle along the side it sits on

    // The frame without the arrow's strip, which is kArrowLength deep on the side facing the
    // anchor; the content fills this rectangle.
    QRect bodyRect() const {
        switch (edge) {
        case Edge::MaxY: return rect().adjusted(0, kArrowLength, 0, 0);
        case Edge::MinY: return rect().adjusted(0, 0, 0, -kArrowLength);
        case Edge::MaxX: return rect().adjusted(kArrowLength, 0, 0, 0);
        case Edge::MinX: break;
        }
        return rect().adjusted(0, 0, -kArrowLength, 0);
    }

    // The rounded body united with a triangle whose tip touches the frame's outer edge at arrowAt
    // and whose kArrowWidth-wide base lies on the body.
    QPainterPath outline() const {
        QPainterPath path;
        path.addRoundedRect(QRectF(bodyRect()), kCornerRadius, kCornerRadius);
        QPolygonF arrow;
        const double half = kArrowWidth / 2.0;
        const double w = width(), h = height();
        switch (edge) {
        case Edge::MaxY:
            arrow << QPointF(arrowAt - half, kArrowLength) << QPointF(arrowAt, 0)
                  << QPointF(arrowAt + half, kArrowLength);
            break;
        case Edge::MinY:
            arrow << QPointF(arrowAt - half, h - kArrowLength) << QPointF(arrowAt, h)
                  << QPointF(arrowAt + half, h - kArrowLength);
            break;
        case Edge::MaxX:
            arrow << QPointF(kArrowLength, arrowAt - half) << QPointF(0, arrowAt)
                  << QPointF(kArrowLength, arrowAt + half);
            break;
        case Edge::MinX:
            arrow << QPointF(w - kArrowLength, arrowAt - half) << QPointF(w, arrowAt)
                  << QPointF(w - kArrowLength, arrowAt + half);
            break;
        }
        QPainterPath arrowPath;
        arrowPath.addPolygon(arrow);
        arrowPath.closeSubpath();
        return path.united(arrowPath);
    }

    void reshape() {
        // Without a compositing manager only a mask gives the window its shape.
        setMask(QRegion(outline().toFillPolygon().toPolygon()));
        update();
    }

protected:
    // Fills the outline with the set background when it is valid, else the palette's Window
    // colour, then strokes it one pixel wide in the Mid colour.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = background.isValid() ? background : palette().color(QPalette::Window);
        painter.fillPath(outline(), fill);
        painter.setPen(QPen(palette().color(QPalette::Mid), 1));
        painter.drawPath(outline());
    }

    // Escape goes through performClose, so shouldClose_ can still keep the popover open; other
    // keys, and Escape on a popover that is not Transient, go to QWidget.
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Escape && owner && owner->behavior_ == Behavior::Transient) {
            owner->performClose();
            return;
        }
        QWidget::keyPressEvent(event);
    }

    // Active on qApp only between show and close. It does nothing once the destructor has cleared
    // owner, so an event that arrives late never reaches a dead popover.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!owner || !owner->isShown() || owner->behavior_ != Behavior::Transient) return false;
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::NonClientAreaMouseButtonPress:
        case QEvent::TabletPress:
        case QEvent::TouchBegin:
            if (watched->isWidgetType() && owner->isOutside(static_cast<QWidget*>(watched))) owner->performClose();
            break;
        case QEvent::ApplicationStateChange:
            if (QGuiApplication::applicationState() != Qt::ApplicationActive) owner->performClose();
            break;
        default: break;
        }
        return false;  // the press goes on to where it was aimed
    }
};

// The frame is made once and lives as long as the popover; it stays hidden until
// showRelativeToRect.
Popover::Popover() : frame_(std::make_unique<Frame>(this)) {}

Popover::~Popover() {
    // First out of the shown list, so popoverForWidget can never return a popover being destroyed.
    std::erase(shownPopovers(), this);
    if (!QCoreApplication::instance()) {
        (void)frame_.release();  // no widget may be destroyed once the application is gone
        return;
    }
    // The filter is removed and owner cleared before the frame outlives this object, so neither
    // the filter nor the Escape handler can call into it.
    qApp->removeEventFilter(frame_.get());
    frame_->owner = nullptr;
    // A popover is often let go from a press inside it (an alert's button): its
    // window goes once that press is done.
    Frame* frame = frame_.release();
    frame->hide();
    frame->deleteLater();
}

// A new widget replaces the old one, which is deleted later; setting the same widget again keeps
// it. A null widget only drops the reference. The content is reparented into the frame and fills
// the body.
void Popover::setContentView(QWidget* content) {
    if (content_ && content_ != content) content_->deleteLater();
    content_ = content;
    if (!content) return;
    content->setParent(frame_.get());
    content->setGeometry(frame_->bodyRect());
    content->show();
}

// An explicit size from setContentSize or alertDidShow wins. Otherwise the content's size hint is
// used with negative sides raised to zero, so an invalid -1×-1 hint gives 0×0.
QSize Popover::contentSize() const {
    if (contentSize_.isValid()) return contentSize_;
    return content_ ? content_->sizeHint().expandedTo(QSize(0, 0)) : QSize(0, 0);
}

// A shown popover is placed again at once; a hidden one takes the size at its next show.
void Popover::setContentSize(const QSize& size) {
    contentSize_ = size;
    if (isShown()) place();
}

void Popover::setBackgroundColor(const QColor& color) {
    frame_->background = color;
    frame_->update();
}

QWidget* Popover::window() const { return frame_.get(); }

bool Popover::isShown() const { return frame_->isVisible(); }

// Does nothing for a null or hidden view. Called again while shown, it moves the popover to the
// new anchor and raises and focuses it, but it does not add it to the list or filter again, nor
// call didShow_ again.
void Popover::showRelativeToRect(const QRect& rect, QWidget* view, Edge preferredEdge) {
    if (!view || !view->isVisible()) return;
    anchorView_ = view;
    anchorRect_ = rect;
    preferredEdge_ = preferredEdge;
    place();
    bool wasShown = isShown();
    frame_->show();
    frame_->raise();
    frame_->activateWindow();
    if (content_) content_->setFocus();
    if (wasShown) return;
    shownPopovers().push_back(this);
    qApp->installEventFilter(frame_.get());
    if (didShow_) didShow_(*this);
}

void Popover::place() {
    if (!anchorView_) return;
    // The anchor rectangle in global coordinates, because the frame is a top-level window.
    QRect anchor(anchorView_->mapToGlobal(anchorRect_.topLeft()), anchorRect_.size());
    QSize body = contentSize();
    // The screen under the anchor's centre, else the view's screen; with neither, a 10000-pixel
    // square centred on the anchor is the area.
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = anchorView_->screen();
    QRect area =
        screen ? screen->availableGeometry() : QRect(anchor.center() - QPoint(5000, 5000), QSize(10000, 10000));

    // The frame for an edge: the body plus the arrow's length across that edge, centred on the
    // anchor along it and starting just past the anchor's side. With a 200×100 body and an anchor
    // at (400,300) of 200×40, MaxY gives a frame at (400,340) that is 200 wide and 100 +
    // kArrowLength high.
    auto frameFor = [&](Edge edge) {
        QSize size = isHorizontal(edge) ? QSize(body.width() + kArrowLength, body.height())
                                        : QSize(body.width(), body.height() + kArrowLength);
        QPoint origin;
        switch (edge) {
        case Edge::MaxY: origin = {anchor.center().x() - size.width() / 2, anchor.y() + anchor.height()}; break;
        case Edge::MinY: origin = {anchor.center().x() - size.width() / 2, anchor.y() - size.height()}; break;
        case Edge::MaxX: origin = {anchor.x() + anchor.width(), anchor.center().y() - size.height() / 2}; break;
        case Edge::MinX: origin = {anchor.x() - size.width(), anchor.center().y() - size.height() / 2}; break;
        }
        return QRect(origin, size);
    };
    // Pixels left between that frame and the screen area's matching edge; a negative number means
    // it spills over.
    auto room = [&](Edge edge) {
        QRect frame = frameFor(edge);
        switch (edge) {
        case Edge::MaxY: return area.y() + area.height() - frame.y() - frame.height();
        case Edge::MinY: return frame.y() - area.y();
        case Edge::MaxX: return area.x() + area.width() - frame.x() - frame.width();
        case Edge::MinX: break;
        }
        return frame.x() - area.x();
    };
    Edge edge = preferredEdge_;
    // Flips only when the preferred side spills over and the opposite side has more room;
    // otherwise the preferred edge stays, even when clipped.
    if (room(edge) < 0 && room(opposite(edge)) > room(edge)) edge = opposite(edge);
    QRect frame = frameFor(edge);
    // On the screen, the top left kept in view when the popover is larger than it.
    frame.moveLeft(std::max(area.x(), std::min(frame.x(), area.x() + area.width() - frame.width())));
    frame.moveTop(std::max(area.y(), std::min(frame.y(), area.y() + area.height() - frame.height())));

    shownEdge_ = edge;
    frame_->edge = edge;
    // The arrow stays at least a corner radius plus half its width from either end, so its base
    // never runs onto a rounded corner. With the frame at x 400 and the anchor's centre at 395, -5
    // is raised to this margin. When the side is shorter than two margins, both bounds equal the
    // margin.
    const int margin = kCornerRadius + kArrowWidth / 2;
    if (isHorizontal(edge)) {
        frame_->arrowAt =
            std::clamp(anchor.center().y() - frame.y(), margin, std::max(margin, frame.height() - margin));
    } else {
        frame_->arrowAt = std::clamp(anchor.center().x() - frame.x(), margin, std::max(margin, frame.width() - margin));
    }
    // Geometry first, because bodyRect and the mask are both worked out from the new size.
    frame_->setGeometry(frame);
    if (content_) content_->setGeometry(frame_->bodyRect());
    frame_->reshape();
}

// The close that can be refused: shouldClose_ decides, while close never asks.
void Popover::performClose() {
    if (!isShown()) return;
    if (shouldClose_ && !shouldClose_(*this)) return;
    close();
}

// didClose_ runs after the filter and list entry are gone, so the callback already sees the
// popover as closed.
void Popover::close() {
    if (!isShown()) return;
    qApp->removeEventFilter(frame_.get());
    std::erase(shownPopovers(), this);
    frame_->hide();
    if (didClose_) didClose_(*this);
}

bool Popover::isOutside(const QWidget* widget) const {
    const QWidget* window = widget->window();
    // Its own windows: the frame, and dialogs made on its content.
    for (const QWidget* w = window; w; w = w->parentWidget()) {
        if (w == frame_.get()) return false;
    }
    // Menus opened from it, and popovers shown over it (an alert's).
    if (window->windowType() == Qt::Popup) return false;
    // Any other window is outside unless it is another shown popover's frame.
    return popoverForWidget(window) == nullptr;
}

// A linear search by top-level window; hidden popovers are never in the list and so never match.
Popover* Popover::popoverForWidget(const QWidget* widget) {
    if (!widget) return nullptr;
    const QWidget* window = widget->window();
    for (Popover* popover : shownPopovers()) {
        if (popover->frame_.get() == window) return popover;
    }
    return nullptr;
}

// Makes an empty content widget when there is none, so an alert always has a widget to sit in.
QWidget* Popover::alertContainer() {
    if (!content_) setContentView(new QWidget);
    return content_;
}

// Grows the content size to at least the panel's size hint, never shrinking it. The result is kept
// as the explicit size, so later placements keep it, and the panel covers the content from its
// top-left.
void Popover::alertDidShow(Alert& alert) {
    QWidget* panel = alert.widget();
    if (!panel || !content_) return;
    QSize fitting = contentSize().expandedTo(panel->sizeHint());
    contentSize_ = fitting;
    content_->resize(fitting);
    panel->setGeometry(QRect(QPoint(0, 0), fitting));
    if (isShown()) place();
}

}  // namespace desktop
