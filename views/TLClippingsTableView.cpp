/*
 * Shows the clippings as a one-column table whose rows are painted, not made of widgets. The item
 * delegate borrows a row view and a cell for each row it paints from rows_, which maps row numbers
 * to them. rows_ is pruned to the rows near the viewport before each paint, and freed cells wait
 * in freeCells_ for reuse. Any change in the model's rows drops every pairing, because a row
 * number then names another clipping. A single-shot timer repaints when the earliest visible age
 * label is due, and each paint sets it again. Drags carry a scaled picture of up to three rows,
 * and every left press ends with the Alt-click and end-of-drag callbacks.
 */
#include "TLClippingsTableView.h"

#include <QContextMenuEvent>
#include <QDrag>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QHeaderView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cmath>

#include "TLClippingCellView.h"
#include "TLClippingRowView.h"
#include "kit/TLUserDefaultsKeys.h"
#include "kit/TavloKit.h"
#include "platform/desktop/Menu.h"
#include "platform/foundation/NotificationCenter.h"

// Paints a row: its row view, then its cell, each in the row's own coordinates.
class TLClippingsTableView::Delegate : public QStyledItemDelegate {
public:
    explicit Delegate(TLClippingsTableView& table) : QStyledItemDelegate(&table), table_(table) {}

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        // Both are made on demand and stay in rows_ until a later paintEvent or reload releases
        // them.
        TLClippingRowView* rowView = table_.rowViewAtRow(index.row(), true);
        TLClippingCellView* cell = table_.viewAtRow(index.row(), true);
        if (!rowView || !cell) return;
        QRectF frame = option.rect;
        QRectF bounds(QPointF(0, 0), frame.size());
        rowView->setFrame(frame);
        rowView->setCellView(cell);
        // The cell gets the selection through the row view, which forwards it.
        rowView->setSelected(option.state & QStyle::State_Selected);
        if (cell->frame() != frame) cell->setFrame(frame);
        painter->save();
        // The translation gives both views coordinates from (0, 0) at the row's top-left. The clip
        // keeps their drawing inside the row, and restore undoes both before the next row.
        painter->translate(frame.topLeft());
        painter->setClipRect(bounds, Qt::IntersectClip);
        // The row view draws first, so its fill and separator lie under the cell's contents.
        rowView->draw(*painter, bounds);
        cell->drawRect(*painter, bounds);
        painter->restore();
    }

private:
    TLClippingsTableView& table_;
};

TLClippingsTableView::TLClippingsTableView(QWidget* parent) : TLTableView(parent) {
    setItemDelegate(new Delegate(*this));
    setShowGrid(false);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setDragEnabled(true);
    setDragDropMode(QAbstractItemView::DragOnly);
    horizontalHeader()->hide();
    horizontalHeader()->setStretchLastSection(true);
    // The scroll bar moved by the person (dragged, clicked, the wheel) lets go of the end.
    connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this] { keepsLastRowInView_ = false; });
    verticalHeader()->hide();
    ageTimer_.setSingleShot(true);
    // Each firing repaints the viewport, and that paint calls scheduleAgeRefresh, which arms the
    // timer for the next label that is due.
    QObject::connect(&ageTimer_, &QTimer::timeout, viewport(), [this] { viewport()->update(); });
}

TLClippingsTableView::~TLClippingsTableView() {
    // Model signals stop reaching the table once its teardown starts.
    for (auto& connection : modelConnections_) QObject::disconnect(connection);
}

void TLClippingsTableView::setModel(QAbstractItemModel* model) {
    for (auto& connection : modelConnections_) QObject::disconnect(connection);
    modelConnections_.clear();
    // Every row is released before the new model is set, so all cells go back to freeCells_
    // without their old clippings.
    reloadData();
    TLTableView::setModel(model);
    if (!model) return;
    // Rows that move, come or go take other clippings: every cell is set again.
    auto reload = [this] { reloadData(); };
    modelConnections_ = {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, this, reload),
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, this, reload),
        QObject::connect(model, &QAbstractItemModel::rowsMoved, this, reload),
        QObject::connect(model, &QAbstractItemModel::modelReset, this, reload),
        QObject::connect(model, &QAbstractItemModel::layoutChanged, this, reload),
    };
}

// Returns the row's cell, making one only when asked and only for a row inside the model.
// Otherwise it returns null. rows_ owns the cell; after the row is released, the same object may
// be handed to another row.
TLClippingCellView* TLClippingsTableView::viewAtRow(int row, bool makeIfNecessary) {
    auto it = rows_.find(row);
    if (it != rows_.end() && it->second.cell) return it->second.cell.get();
    if (!makeIfNecessary || !model() || row < 0 || row >= model()->rowCount(rootIndex())) return nullptr;
    std::unique_ptr<TLClippingCellView> cell;
    // The most recently freed cell is reused first.
    if (!freeCells_.empty()) {
        cell = std::move(freeCells_.back());
        freeCells_.pop_back();
    } else {
        cell = std::make_unique<TLClippingCellView>();
    }
    TLClippingCellView* raw = cell.get();
    raw->setNeedsDisplayHandler(nullptr);  // configuring is no redisplay of an old row
    raw->setRow(row);
    raw->setFrame(QRectF(visualRect(model()->index(row, 0, rootIndex()))));
    // configureCell_, when set, gives the cell its clipping and the rest of this row's state.
    if (configureCell_) configureCell_(*this, *raw, row);
    // The handler is installed last, so only later changes repaint. It finds the row by searching
    // rows_ for this cell.
    raw->setNeedsDisplayHandler([this, raw] { cellNeedsDisplay(raw); });
    rows_[row].cell = std::move(cell);
    return raw;
}

TLClippingRowView* TLClippingsTableView::rowViewAtRow(int row, bool makeIfNecessary) {
    auto it = rows_.find(row);
    if (it != rows_.end() && it->second.rowView) return it->second.rowView.get();
    if (!makeIfNecessary || !model() || row < 0 || row >= model()->rowCount(rootIndex())) return nullptr;
    // Row views come from makeRowView_ when it gives one, else a plain one. They are not pooled
    // and are destroyed when their row is released.
    auto rowView = makeRowView_ ? makeRowView_(*this, row) : nullptr;
    if (!rowView) rowView = std::make_unique<TLClippingRowView>();
    auto* raw = rowView.get();
    rows_[row].rowView = std::move(rowView);
    return raw;
}

void TLClippingsTableView::reloadData() {
    // A first of 0 and a last of -1 make an empty range, so every row is released.
    releaseRowsOutside(0, -1);
    viewport()->update();
}

void TLClippingsTableView::releaseRowsOutside(int first, int last) {
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (it->first >= first && it->first <= last) {
            ++it;
            continue;
        }
        if (it->second.cell) {
            // A freed cell loses its handler, clipping and image before pooling, so it neither
            // repaints a row nor carries its last row's clipping.
            it->second.cell->setNeedsDisplayHandler(nullptr);
            it->second.cell->setClipping(nullptr);
            it->second.cell->setClippingImage(QImage());
            freeCells_.push_back(std::move(it->second.cell));
        }
        // Erasing the slot also destroys its row view.
        it = rows_.erase(it);
    }
}

void TLClippingsTableView::cellNeedsDisplay(const TLClippingCellView* cell) {
    // While painting_ is set, cells are drawing with their newest values, so a request then would
    // only queue another paint of the same row.
    if (painting_ || !model()) return;
    // Each cell sits in at most one slot, so at most one row is updated.
    for (const auto& [row, slot] : rows_)
        if (slot.cell.get() == cell) viewport()->update(visualRect(model()->index(row, 0, rootIndex())));
}

void TLClippingsTableView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    // Records whether the target is the model's last row. updateGeometries then keeps the end in
    // view until the scroll bar is moved by hand.
    keepsLastRowInView_ = index.isValid() && model() && index.row() == model()->rowCount(rootIndex()) - 1;
    TLTableView::scrollTo(index, hint);
}

void TLClippingsTableView::updateGeometries() {
    // Rows take their measured heights once they come near the viewport: at
    // the end (End, or the scroll bar pulled down) the last rows would grow
    // out of sight below it. A table scrolled to its end, or to its last row,
    // stays there; rows that grew above the end before the scroll had taken
    // it there left it short of the end by their growth.
    QScrollBar* bar = verticalScrollBar();
    // The end is read before the base recomputes the range. maximum() > 0 leaves out a table that
    // does not scroll, where value and maximum are both 0.
    const bool atEnd = keepsLastRowInView_ || (bar->maximum() > 0 && bar->value() == bar->maximum());
    TLTableView::updateGeometries();
    // Setting the new maximum restores the distance lost when rows above the end grew.
    if (atEnd) bar->setValue(bar->maximum());
}

void TLClippingsTableView::paintEvent(QPaintEvent* event) {
    // Rows two screens away give their cells back for the rows coming into view.
    if (model()) {
        int height = viewport()->height();
        // rowAt gives -1 where no row lies: at the top that becomes row 0, and past the last row
        // it becomes the last row.
        int first = rowAt(0), last = rowAt(height - 1);
        if (first < 0) first = 0;
        if (last < 0) last = model()->rowCount(rootIndex()) - 1;
        // Example: rows 10 to 19 visible give a margin of 10, so rows 0 to 29 keep their views and
        // all others are released. The margin is at least 1 even when no row is visible.
        int margin = std::max(1, last - first + 1);
        releaseRowsOutside(first - margin, last + margin);
    }
    // painting_ covers only the base paint, so cellNeedsDisplay ignores what cells change while
    // they draw.
    painting_ = true;
    TLTableView::paintEvent(event);
    painting_ = false;
    // Rescheduling after every paint uses the ages just drawn.
    scheduleAgeRefresh();
}

// The interval, in seconds, the age timer was last started with, or none while it is stopped.
std::optional<double> TLClippingsTableView::ageRefreshInterval() const {
    if (!ageTimer_.isActive()) return std::nullopt;
    return ageTimer_.interval() / 1000.0;
}

void TLClippingsTableView::scheduleAgeRefresh() {
    std::optional<double> earliest;
    QRect visible = viewport()->rect();
    for (const auto& [row, slot] : rows_) {
        if (!slot.cell || !slot.cell->nextTickInterval()) continue;
        // Only cells whose frame meets the viewport count, so held margin rows off screen set no
        // beat.
        if (!visible.intersects(slot.cell->frame().toAlignedRect())) continue;
        double next = *slot.cell->nextTickInterval();
        if (!earliest || next < *earliest) earliest = next;
    }
    if (!earliest) {
        ageTimer_.stop();
        return;
    }
    // Example: 12.3456 s rounds to 12346 ms.
    int ms = static_cast<int>(std::lround(*earliest * 1000));
    if (ageTimer_.isActive() && ageTimer_.interval() == ms) return;  // a repaint before it fires keeps its beat
    ageTimer_.start(ms);
}

QString TLClippingsTableView::dragCountText(size_t rows) {
    // The drag picture uses this only for two or more rows; for example, 3 gives "3 clippings".
    return QStringLiteral("%1 clipping%2").arg(rows).arg(QStringLiteral("s"));
}

QPixmap TLClippingsTableView::dragImageForRows(std::vector<int> rows) {
    // Sorting and removing duplicates put the pictures in table order with each row once. The
    // printed count uses all the rows, not only the three drawn.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    std::vector<QImage> pictures;
    float height = 0, width = 0;
    for (int row : rows) {
        // Cells may be made here for rows off screen; the next paintEvent releases them if they
        // lie outside its margin.
        TLClippingCellView* cell = viewAtRow(row, true);
        if (!cell) continue;
        QImage picture = cell->dragImage();
        if (picture.isNull()) continue;  // an empty row adds nothing
        // Each picture adds its height less 8, the 4 px trimmed at its top and bottom when drawn.
        // width ends as the last picture's width.
        height += float(picture.height()) - 8;
        width = float(picture.width());
        pictures.push_back(std::move(picture));
        if (pictures.size() == 3) break;
    }
    // The extra 32 px make room for the count line.
    if (rows.size() > 1) height += 32;
    // The left 30 px of each picture are cut and everything is scaled to 3/4. Example: one 400 x
    // 60 picture gives a height of 52, pictureWidth round(277.5) = 278, pictureHeight 39, and a
    // 275 x 39 canvas.
    const float pictureWidth = std::round((width - 30) * 0.75f);
    const float pictureHeight = std::round(height * 0.75f);
    const int canvasWidth = static_cast<int>(pictureWidth) - 3;
    // With no picture, width stays 0 and canvasWidth turns negative, so the result is a null
    // pixmap.
    if (canvasWidth <= 0 || pictureHeight <= 0) return {};

    QImage canvas(canvasWidth, static_cast<int>(pictureHeight), QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    bool dark = TavloKit::isDarkMode();
    // Antialiasing is on only for the rounded background; the pictures are drawn with it off and
    // smooth scaling on.
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath background;
    background.addRoundedRect(QRectF(0, 0, canvas.width(), canvas.height()), 6, 6);
    painter.fillPath(background, dark ? QColor::fromRgbF(0.18, 0.19, 0.20, 1) : QColor::fromRgbF(1, 1, 1, 1));
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    double y = 0;
    for (const QImage& picture : pictures) {
        double shown = (picture.height() - 8) * 0.75;
        QRectF target = TLClippingCellView::integralRect(QRectF(0, y, pictureWidth, shown));
        painter.drawImage(target, picture, QRectF(30, 4, picture.width() - 30, picture.height() - 8));
        // y advances by the rounded height, so the next band starts where this one ends.
        y += target.height();
        painter.fillRect(QRectF(0, y, pictureWidth, 1), QColor::fromRgbF(0, 0, 0, 0.1));
    }
    if (rows.size() > 1) {
        painter.setFont(TLClippingCellView::systemFont(10));
        painter.setPen(dark ? QColor::fromRgbF(1, 1, 1, 0.5) : QColor::fromRgbF(0, 0, 0, 0.5));
        // The count sits in a 12 px band ending 6 px above the bottom, inside the 24 px (32 x
        // 0.75) added for it.
        painter.drawText(QRectF(0, pictureHeight - 6 - 12, pictureWidth, 12), Qt::AlignHCenter | Qt::AlignVCenter,
                         dragCountText(rows.size()));
    }
    painter.end();
    return QPixmap::fromImage(canvas);
}

void TLClippingsTableView::startDrag(Qt::DropActions supportedActions) {
    // A drag always carries the whole selection, not only the pressed row.
    QModelIndexList indexes = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
    if (indexes.isEmpty() || !model()) return;
    QMimeData* data = model()->mimeData(indexes);
    if (!data) return;
    std::vector<int> rows;
    for (const auto& index : indexes) rows.push_back(index.row());
    // The drag is parented to the table. exec runs until the drop or cancel, offering the
    // supported actions with copy as the default.
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    QPixmap picture = dragImageForRows(rows);
    if (!picture.isNull()) {
        drag->setPixmap(picture);
        drag->setHotSpot(dragHotSpot());
    }
    drag->exec(supportedActions, Qt::CopyAction);
    // The drag took the button's release.
    finishPress(QGuiApplication::queryKeyboardModifiers());
}

// The current row if it is selected, else the highest selected row. Returns -1 with no selection
// or no selection model.
int TLClippingsTableView::selectedRow() const {
    if (!selectionModel()) return -1;
    QModelIndex current = selectionModel()->currentIndex();
    if (current.isValid() && selectionModel()->isRowSelected(current.row(), rootIndex())) return current.row();
    QModelIndexList rows = selectionModel()->selectedRows();
    int last = -1;
    for (const auto& index : rows) last = std::max(last, index.row());
    return last;
}

std::shared_ptr<desktop::Menu> TLClippingsTableView::menuForEventAt(const QPoint& pos) {
    int row = rowAt(pos.y());
    // Below the last row, rowAt gives -1, so no menu shows and the selection stays.
    if (row < 0 || !model() || !selectionModel()) return nullptr;
    // Right-clicking outside the selection selects that row alone and makes it current. Inside the
    // selection, a multi-row selection stays for the menu.
    if (!selectionModel()->isRowSelected(row, rootIndex())) {
        QModelIndex index = model()->index(row, 0, rootIndex());
        selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // The same menu_ serves every row; when it is null, contextMenuEvent shows nothing.
    return menu_;
}

void TLClippingsTableView::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    // Mouse events reach the table through its viewport, in the viewport's coordinates.
    if (auto menu = menuForEventAt(event->pos())) menu->popUp(event->globalPos());
}

void TLClippingsTableView::mousePressEvent(QMouseEvent* event) {
    // The right button's selection is the menu's (below the rows it keeps the selection).
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    // pressed_ marks a left press for finishPress.
    if (event->button() == Qt::LeftButton) pressed_ = true;
    TLTableView::mousePressEvent(event);
}

void TLClippingsTableView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    TLTableView::mouseReleaseEvent(event);
    // This runs after the base has handled the release, so selectedRow() sees the click's
    // selection.
    if (event->button() == Qt::LeftButton) finishPress(event->modifiers());
}

void TLClippingsTableView::finishPress(Qt::KeyboardModifiers modifiers) {
    // pressed_ makes each left press finish once, whichever of startDrag and mouseReleaseEvent
    // gets here first.
    if (!pressed_) return;
    pressed_ = false;
    constexpr Qt::KeyboardModifiers kDeviceIndependent =
        Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    // Only Alt alone among the four keys counts, so Alt with Shift does not. Other flags, such as
    // the keypad flag, are masked out.
    if ((modifiers & kDeviceIndependent) == Qt::AltModifier && mouseEventDelegate_ &&
        mouseEventDelegate_->implementsTableViewOptionClickedRow())
        mouseEventDelegate_->tableViewOptionClickedRow(*this, selectedRow());
    // The end-of-drag notification and callback follow every left press, whether it dragged or
    // not.
    foundation::NotificationCenter::defaultCenter().post(TLClippingTableViewEndDraggingNotification);
    if (mouseEventDelegate_ && mouseEventDelegate_->implementsTableViewDidFinishDragging())
        mouseEventDelegate_->tableViewDidFinishDragging(*this, selectedRow());
}
