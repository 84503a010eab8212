/*
 * Lists the copy templates by name in a single-column table, with + and − buttons to add and
 * remove, Return or a double-click to edit, and dragging to reorder. The model holds a copy of the
 * stored array. Every change reads the array afresh from the settings, edits it, writes it back
 * and reloads the model; a settings-change notification also triggers a reload, so writes made
 * elsewhere show up. Editing opens one template editor popup at a time, beside the selected row or
 * beside the buttons. A drag carries the row's name and format, but the move itself is made by
 * acceptDrop on the stored array, using the selected row.
 */
#include "TLTemplatePreferenceViewController.h"

#include <QAbstractTableModel>
#include <QDrag>
#include <QDragMoveEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include "kit/TLMirroredSettings.h"
#include "kit/TLUserDefaultsKeys.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/UserDefaults.h"

using foundation::PlistValue;
using TemplatePane = TLTemplatePreferenceViewController;

namespace {

// A missing key or a non-string value gives an empty string.
std::string stringOf(const PlistValue& entry, const char* key) {
    const PlistValue* value = entry.get(key);
    return value && value->asString() ? *value->asString() : std::string();
}

// Every change of the list made by the pane is written through this one call, as a whole array.
void storeTemplates(PlistValue::Array templates) {
    TLMirroredSettings::write(TLUserDefaultsCopyTemplates, PlistValue(std::move(templates)));
}

// The table: drags carry the pane's two strings, and a drop lands between rows.
class TemplateTableView final : public QTableView {
public:
    // The pane is also the view's parent, so pane_ outlives the view.
    TemplateTableView(TemplatePane* pane, QWidget* parent) : QTableView(parent), pane_(pane) {}

protected:
    // Only the first selected row ends up in the drag, because writeRows reads rows.front(); with
    // single selection that row is the only one.
    void startDrag(Qt::DropActions) override {
        std::vector<int> rows;
        for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
        if (rows.empty()) return;
        auto* drag = new QDrag(this);
        drag->setMimeData(pane_->writeRows(rows));
        // The move is made by the drop itself, never by removing rows here.
        drag->exec(Qt::MoveAction);
    }
    void dragEnterEvent(QDragEnterEvent* event) override {
        // Only drags that start in this same table are taken.
        if (event->source() == this) event->acceptProposedAction();
        else event->ignore();
    }
    void dragMoveEvent(QDragMoveEvent* event) override {
        // The base call runs first so that dropIndicatorPosition reflects the current pointer
        // before position() reads it.
        QTableView::dragMoveEvent(event);
        if (TemplatePane::validateDrop(event->source() == this, position())) {
            event->setDropAction(Qt::MoveAction);
            event->accept();
        } else {
            event->ignore();
        }
    }
    void dropEvent(QDropEvent* event) override {
        // The row is worked out before the drag state is cleared below, while the drop indicator
        // still describes this drop.
        int row = dropRow(event->position().toPoint());
        bool accepted = TemplatePane::validateDrop(event->source() == this, position()) && pane_->acceptDrop(row);
        if (accepted) {
            event->setDropAction(Qt::MoveAction);
            event->accept();
        } else {
            event->ignore();
        }
        // The base dropEvent is not called, so this undoes what it would otherwise undo:
        // autoscroll, the drag state, and the painted drop indicator.
        stopAutoScroll();
        setState(NoState);
        viewport()->update();
    }
    void keyPressEvent(QKeyEvent* event) override {
        // Return or Enter edits the current row, the same as a double-click.
        if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && currentIndex().isValid()) {
            pane_->editTemplate();
            return;
        }
        if ((event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && currentIndex().isValid()) {
            // Delete or Backspace acts as the remove button.
            pane_->controlClicked(TemplatePane::kRemoveSegment);
            return;
        }
        QTableView::keyPressEvent(event);
    }

private:
    // Only OnItem counts as a drop onto a row; every other indicator, including below an item and
    // over the empty viewport, counts as a gap.
    TemplatePane::DropPosition position() const {
        return dropIndicatorPosition() == OnItem ? TemplatePane::DropPosition::OnRow
                                                 : TemplatePane::DropPosition::AboveRow;
    }
    // Example with 4 rows: a pointer in the lower part of row 1 gives BelowItem and row 2; a
    // pointer over empty space gives 4, the end of the list.
    int dropRow(const QPoint& at) const {
        QModelIndex index = indexAt(at);
        switch (dropIndicatorPosition()) {
        case AboveItem: return index.isValid() ? index.row() : model()->rowCount();
        case BelowItem: return index.isValid() ? index.row() + 1 : model()->rowCount();
        default: return model()->rowCount();
        }
    }

    TemplatePane* pane_;
};

}  // namespace

// The templates' names, one row each; rows drag, and drops go between them.
class TLTemplatePreferenceViewController::Model final : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    // A full reset drops the selection, which is why reloadData selects the row again afterwards.
    void setTemplates(PlistValue::Array templates) {
        beginResetModel();
        templates_ = std::move(templates);
        endResetModel();
    }
    const PlistValue::Array& templates() const { return templates_; }

    // A flat list: no row has children.
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(templates_.size());
    }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 1; }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= int(templates_.size())) return {};
        // The tooltip repeats the name, so a name too long for the column can still be read in
        // full.
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
            return QString::fromStdString(stringOf(templates_[size_t(index.row())], TLUserDefaultsTemplateName));
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        // Items take no drops on themselves: only the gaps between them do.
        if (!index.isValid()) return Qt::ItemIsDropEnabled;
        // Rows cannot be edited in place; editing goes through the popup editor.
        return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled;
    }
    // The two formats that writeRows puts on every drag.
    QStringList mimeTypes() const override {
        return {QString::fromLatin1(kNameType), QString::fromLatin1(kFormatType)};
    }
    Qt::DropActions supportedDropActions() const override { return Qt::MoveAction; }
    Qt::DropActions supportedDragActions() const override { return Qt::MoveAction; }

private:
    PlistValue::Array templates_;
};

// The table gets the pane twice: as the one it reports drags and keys to, and as its parent.
TLTemplatePreferenceViewController::TLTemplatePreferenceViewController(QWidget* parent)
    : QWidget(parent), model_(new Model(this)), tableView_(new TemplateTableView(this, this)),
      addRemoveButton_(new QWidget(this)), addButton_(new QToolButton(addRemoveButton_)),
      removeButton_(new QToolButton(addRemoveButton_)) {
    setObjectName(QStringLiteral("Templates"));
    tableView_->setModel(model_);
    tableView_->horizontalHeader()->hide();
    tableView_->horizontalHeader()->setStretchLastSection(true);
    tableView_->verticalHeader()->hide();
    tableView_->verticalHeader()->setMinimumSectionSize(kRowHeight);
    tableView_->verticalHeader()->setDefaultSectionSize(kRowHeight);
    tableView_->setShowGrid(false);
    tableView_->setAlternatingRowColors(true);
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tableView_->setDragEnabled(true);
    tableView_->setAcceptDrops(true);
    tableView_->setDropIndicatorShown(true);
    tableView_->setDragDropOverwriteMode(false);
    // Rows move only within this table; the custom view decides which drops count.
    tableView_->setDragDropMode(QAbstractItemView::InternalMove);
    tableView_->setDefaultDropAction(Qt::MoveAction);

    addButton_->setText(QStringLiteral("+"));
    addButton_->setToolTip(QStringLiteral("Add a template"));
    removeButton_->setText(QStringLiteral("\u2212"));
    removeButton_->setToolTip(QStringLiteral("Remove the selected template"));
    auto* segments = new QHBoxLayout(addRemoveButton_);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    segments->addWidget(addButton_);
    segments->addWidget(removeButton_);
    segments->addStretch();

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tableView_, 1);
    layout->addWidget(addRemoveButton_);

    connect(addButton_, &QToolButton::clicked, this, [this] { controlClicked(kAddSegment); });
    connect(removeButton_, &QToolButton::clicked, this, [this] { controlClicked(kRemoveSegment); });
    connect(tableView_, &QTableView::doubleClicked, this, [this] { editTemplate(); });
    connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { updateRemoveButton(); });

    // Any settings change, of this process or another, may have touched the
    // list; the table reads it again once the change is done.
    auto& center = foundation::NotificationCenter::defaultCenter();
    // The queued reload checks self, so a pane destroyed before the main queue runs the block is
    // not touched.
    QPointer<TLTemplatePreferenceViewController> self(this);
    settingsObserver_ =
        foundation::ObserverRegistration(center, center.addObserver(foundation::UserDefaults::kDidChangeNotification,
                                                                    nullptr, [self](const foundation::Notification&) {
                                                                        // The reload runs later on the main queue rather
                                                                        // than inside the notification.
                                                                        dispatch::Queue::main()->async([self] {
                                                                            if (self) self->reloadData();
                                                                        });
                                                                    }));
    // Fills the table before it is first shown.
    reloadData();
}

TLTemplatePreferenceViewController::~TLTemplatePreferenceViewController() {
    // The observer goes first, so no reload can be queued for a pane that is being destroyed.
    settingsObserver_.reset();
    // The check skips an editor that is already gone.
    if (editor_) delete editor_.data();
}

void TLTemplatePreferenceViewController::showEvent(QShowEvent* event) {
    updateRemoveButton();
    QWidget::showEvent(event);
}

void TLTemplatePreferenceViewController::reloadData() {
    // The selection is kept by row number, because the model reset clears it; if the list has
    // shrunk below that row, nothing stays selected.
    int selected = selectedRow();
    model_->setTemplates(TLTemplateEditorViewController::storedTemplates());
    if (selected >= 0 && selected < model_->rowCount()) selectRow(selected);
    updateRemoveButton();
}

int TLTemplatePreferenceViewController::selectedRow() const {
    auto rows = tableView_->selectionModel()->selectedRows();
    // With single selection there is at most one selected row; -1 means none.
    return rows.isEmpty() ? -1 : rows.last().row();
}

void TLTemplatePreferenceViewController::selectRow(int row) {
    // Any row outside the list clears the selection rather than failing.
    if (row < 0 || row >= model_->rowCount()) {
        tableView_->clearSelection();
        return;
    }
    tableView_->selectRow(row);
    tableView_->setCurrentIndex(model_->index(row, 0));
}

void TLTemplatePreferenceViewController::updateRemoveButton() { removeButton_->setEnabled(selectedRow() >= 0); }

// Any segment other than remove opens an editor for a new template.
void TLTemplatePreferenceViewController::controlClicked(int segment) {
    if (segment == kRemoveSegment) {
        int row = selectedRow();
        auto templates = TLTemplateEditorViewController::storedTemplates();
        // The row is checked against the freshly read array, which may be shorter than the table
        // if the list changed elsewhere.
        if (row < 0 || row >= int(templates.size())) return;
        templates.erase(templates.begin() + row);
        storeTemplates(std::move(templates));
        reloadData();
        return;
    }
    // Index -1 means a new template. The popup opens to the left of the button strip, whose
    // geometry is in the pane's coordinates, so the pane is the anchor.
    openEditor(-1, addRemoveButton_->geometry(), this, TLTemplateEditorViewController::Edge::MinX);
}

void TLTemplatePreferenceViewController::editTemplate() {
    int row = selectedRow();
    // With no selection, the row is -1, so the editor opens for a new template and is anchored to
    // the whole viewport.
    QRect rect = row >= 0 ? tableView_->visualRect(model_->index(row, 0)) : tableView_->viewport()->rect();
    openEditor(row, rect, tableView_->viewport(), TLTemplateEditorViewController::Edge::MaxX);
}

void TLTemplatePreferenceViewController::openEditor(int64_t index, const QRect& rect, QWidget* anchor,
                                                    TLTemplateEditorViewController::Edge edge) {
    // Closing the previous editor first keeps at most one open.
    if (editor_) editor_->close();
    auto* editor = new TLTemplateEditorViewController(index, this);
    // The editor deletes itself when closed; editor_ tracks it so the next open and the destructor
    // can find it.
    editor->setAttribute(Qt::WA_DeleteOnClose);
    editor_ = editor;
    editor->showRelativeToRect(anchor, rect, edge);
}

QMimeData* TLTemplatePreferenceViewController::writeRows(const std::vector<int>& rows) {
    auto* data = new QMimeData;
    // No row, or a row out of range, gives empty data, so the drag carries nothing.
    if (rows.empty() || rows.front() < 0 || rows.front() >= model_->rowCount()) return data;
    int row = rows.front();
    // The dragged row must become the selected one, because acceptDrop moves the selected row, not
    // the data in the drag.
    selectRow(row);
    const PlistValue& entry = model_->templates()[size_t(row)];
    data->setData(QString::fromLatin1(kNameType),
                  QByteArray::fromStdString(stringOf(entry, TLUserDefaultsTemplateName)));
    data->setData(QString::fromLatin1(kFormatType),
                  QByteArray::fromStdString(stringOf(entry, TLUserDefaultsTemplateFormat)));
    return data;
}

bool TLTemplatePreferenceViewController::validateDrop(bool fromThisTable, DropPosition position) {
    // A drop onto a row is refused, so a drop can only reorder the list.
    return fromThisTable && position == DropPosition::AboveRow;
}

bool TLTemplatePreferenceViewController::acceptDrop(int row) {
    int selected = selectedRow();
    auto templates = TLTemplateEditorViewController::storedTemplates();
    const int count = int(templates.size());
    // The row may equal the count, meaning a drop after the last template.
    if (selected < 0 || selected >= count || row < 0 || row > count) return false;
    PlistValue moved = std::move(templates[size_t(selected)]);
    templates.erase(templates.begin() + selected);
    // Removing the entry first shifts later rows up by one. Example with 4 templates: moving row 0
    // to row 3 leaves 3 after the erase, so to = 2 and the entry lands just before the old row 3;
    // moving row 3 to row 1 gives to = 1.
    int to = selected < row ? row - 1 : row;
    templates.insert(templates.begin() + to, std::move(moved));
    storeTemplates(std::move(templates));
    reloadData();
    // The selection follows the moved entry to its new place.
    selectRow(to);
    return true;
}
