#pragma once
// Where rows dragged over the clippings panel's table would drop: the place
// between rows under the pointer, the line drawn there while the drag is
// over a place that takes it, and the drag and drop events of the table's
// viewport. Whether a drop is taken, and what it does, the panel says.
//
// Main queue only.
#include <functional>

class QEvent;
class QObject;
class QPoint;
class QWidget;
class TLClippingsTableView;

class TLClippingsDropTarget {
public:
    struct Actions {
        // Whether a drop from source before the row is taken.
        std::function<bool(const QObject* source, int row)> validateDrop;
        // Carries out a drop before the row; false when nothing was dropped.
        std::function<bool(int row)> acceptDrop;
    };

    // Draws its line over the table's viewport, whose events it is handed.
    TLClippingsDropTarget(TLClippingsTableView& table, Actions actions);

    // The row a drop at position (the table's viewport) goes before: the row
    // above an edge between two rows, the row count below the last row; -1
    // onto the middle of a row.
    int dropRowAt(const QPoint& position) const;
    // The line between rows; hidden unless a drag is over a place that takes it.
    QWidget* dropIndicator() const { return indicator_; }
    // Shows the line above the row (below the last one past it); hides it for -1.
    void showDropIndicator(int row);
    // A drag entering, moving over, leaving or dropping on the viewport;
    // false for any other event.
    bool handleEvent(QEvent* event);

private:
    TLClippingsTableView& table_;
    Actions actions_;
    QWidget* indicator_ = nullptr;  // the viewport's child
};
