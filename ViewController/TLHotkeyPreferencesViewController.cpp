/*
 * Builds a form with one fixed-size shortcut recorder for each row of TLHotkeyTable that is not
 * numbered, and keeps a row/recorder pair for each so that restoreDefaults() and shortcutView()
 * can walk them in table order. Each recorder gets its change block before it is bound to its
 * row's key. The Restore Defaults button writes each row's keyCode and modifierFlags back through
 * the recorders.
 */
#include "TLHotkeyPreferencesViewController.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "hotkeys/HKShortcutView.h"
#include "kit/TLHotkeyTable.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

constexpr int kRecorderWidth = 200;
constexpr int kRecorderHeight = 22;

}  // namespace

TLHotkeyPreferencesViewController::TLHotkeyPreferencesViewController(QWidget* parent)
    : QWidget(parent), restoreButton_(new QPushButton(QStringLiteral("Restore Defaults"), this)) {
    setObjectName(QStringLiteral("Hotkeys"));
    auto* column = new QVBoxLayout(this);
    auto* note = new QLabel(QStringLiteral("These keys work in every application."), this);
    note->setWordWrap(true);
    column->addWidget(note);
    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignRight);
    for (const TLHotkeyRow& row : TLHotkeyTable) {
        // Numbered rows get no recorder and no pair, so shortcutView() returns null for their
        // keys.
        if (row.numbered()) continue;
        auto* recorder = new HKShortcutView(this);
        // 200 by 22 pixels, the same for every row.
        recorder->setFixedSize(kRecorderWidth, kRecorderHeight);
        form->addRow(QString::fromUtf8(row.label) + QLatin1Char(':'), recorder);
        // Keeps a pointer into the table itself, not a copy of the row.
        recorders_.push_back({&row, recorder});
    }
    column->addLayout(form);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(restoreButton_);
    column->addLayout(buttons);
    column->addStretch();
    connect(restoreButton_, &QPushButton::clicked, this, [this] { restoreDefaults(); });

    // The change block first, so binding delivers each stored value and posts once per recorder.
    for (const Recorder& recorder : recorders_) {
        recorder.view->setShortcutValueChange(
            [](HKShortcutView&) { foundation::NotificationCenter::defaultCenter().post(TLRegisterHotkeys); });
    }
    for (const Recorder& recorder : recorders_)
        recorder.view->setAssociatedUserDefaultsKey(std::string(recorder.row->key));
}

TLHotkeyPreferencesViewController::~TLHotkeyPreferencesViewController() = default;

void TLHotkeyPreferencesViewController::restoreDefaults() {
    for (const Recorder& recorder : recorders_)
        recorder.view->setShortcutValue(HKShortcut(recorder.row->keyCode, recorder.row->modifierFlags));
}

HKShortcutView* TLHotkeyPreferencesViewController::shortcutView(std::string_view key) const {
    for (const Recorder& recorder : recorders_)
        if (key == recorder.row->key) return recorder.view;
    return nullptr;
}
