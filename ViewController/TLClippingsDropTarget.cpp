#include "TLClippingsDropTarget.h"

#include <QDragMoveEvent>
#include <QDropEvent>

#include <algorithm>

#include "views/TLClippingsTableView.h"

TLClippingsDropTarget::TLClippingsDropTarget(TLClippingsTableView& table, Actions actions)
    : table_(table), actions_(std::move(actions)) {
    indicator_ = new QWidget(table_.viewport());
    indicator_->setObjectName(QStringLiteral("dropIndicator"));
    indicator_->setAttribute(Qt::WA_TransparentForMouseEvents);
    indicator_->setAutoFillBackground(true);
    indicator_->setBackgroundRole(QPalette::Highlight);
    indicator_->hide();
}

int TLClippingsDropTarget::dropRowAt(const QPoint& position) const {
    const int rows = table_.model() ? table_.model()->rowCount() : 0;
    const int row = table_.rowAt(position.y());
    if (row < 0 || row >= rows) return rows;  // below the rows: at the end
    // The edges of a row are between rows, as the table's own drops take them.
    const QRect rect = table_.visualRect(table_.model()->index(row, 0));
    const int margin = std::clamp(int(rect.height() / 5.5), 2, 12);
    if (position.y() - rect.top() < margin) return row;
    if (rect.bottom() - position.y() < margin) return row + 1;
    return -1;  // onto the row
}

void TLClippingsDropTarget::showDropIndicator(int row) {
    if (row < 0) {
        indicator_->hide();
        return;
    }
    // The edge above the row, or below the last one.
    const int rows = table_.model() ? table_.model()->rowCount() : 0;
    int y = 0;
    if (rows > 0) {
        const QRect rect = table_.visualRect(table_.model()->index(std::min(row, rows - 1), 0));
        y = row < rows ? rect.top() : rect.bottom() + 1;
    }
    indicator_->setGeometry(0, std::max(0, y - 1), table_.viewport()->width(), 2);
    indicator_->show();
    indicator_->raise();
}

bool TLClippingsDropTarget::handleEvent(QEvent* event) {
    auto validate = [this](const QObject* source, int row) {
        return actions_.validateDrop && actions_.validateDrop(source, row);
    };
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        auto* move = static_cast<QDragMoveEvent*>(event);
        const int row = dropRowAt(move->position().toPoint());
        const bool taken = validate(move->source(), row);
        // A drag refused where it enters would see no more moves: one this
        // table could take somewhere is let in, and each place is judged as
        // the drag moves over it.
        if (event->type() == QEvent::DragEnter && validate(move->source(), 0)) move->acceptProposedAction();
        else if (taken) move->acceptProposedAction();
        else move->ignore();
        showDropIndicator(taken ? row : -1);
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        showDropIndicator(-1);
        const int row = dropRowAt(drop->position().toPoint());
        const bool dropped = validate(drop->source(), row) && actions_.acceptDrop && actions_.acceptDrop(row);
        if (dropped) drop->acceptProposedAction();
        else drop->ignore();
        return true;
    }
    case QEvent::DragLeave: showDropIndicator(-1); return true;
    default: return false;
    }
}
