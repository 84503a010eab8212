/*
 * Shows an alert's texts and buttons in one of three forms: an application-modal dialog, a
 * window-modal sheet, or a panel inside a host. Every form works through a Panel, which finish()
 * tears down. Two process-wide tables track what is up: the alerts showing, in the order they
 * appeared, and the sheet attached to each top-level window. Each begin method creates the Panel,
 * builds the content with buildContent() and registers the alert. A click calls finish(), which
 * unregisters the alert, hides its widget and schedules its deletion, tells any host, then runs
 * the completion.
 */
#include "Alert.h"

#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <optional>

namespace desktop {

namespace {

// Alerts up now, the last shown last.
std::vector<Alert*>& showing() {
    // Created on first use; answerShown() presses the buttons of the last entry.
    static std::vector<Alert*> alerts;
    return alerts;
}

std::map<const QWidget*, Alert*>& sheets() {
    static std::map<const QWidget*, Alert*> byWindow;
    return byWindow;
}

// Escape answers a "Cancel" button when there is one, as in any alert;
// otherwise only a button ends the alert.
class AlertDialog : public QDialog {
public:
    using QDialog::QDialog;
    // Set by buildDialogButtons() to the button titled "Cancel". While it is null, Escape and any
    // other reject() do nothing.
    QPushButton* cancelButton = nullptr;
    void reject() override {
        if (cancelButton) cancelButton->click();
    }
};

QStyle::StandardPixmap iconFor(Alert::Style style) {
    switch (style) {
    case Alert::Style::Critical: return QStyle::SP_MessageBoxCritical;
    case Alert::Style::Informational: return QStyle::SP_MessageBoxInformation;
    case Alert::Style::Warning: break;
    }
    return QStyle::SP_MessageBoxWarning;
}

}  // namespace

AlertHost::~AlertHost() = default;

struct Alert::Panel {
    // Held as a QPointer, so it reads null once Qt has deleted the widget, for instance together
    // with its parent window. finish() checks it before using the widget.
    QPointer<QWidget> widget;
    AlertDialog* dialog = nullptr;  // null inside a host
    std::vector<QPushButton*> buttons;
    Completion completion;
    AlertHost* host = nullptr;
    // The top-level window this alert is registered under in sheets(); null for modal dialogs and
    // host panels.
    const QWidget* sheetWindow = nullptr;
};

Alert::Alert() = default;

Alert::~Alert() {
    if (!panel_) return;
    // An alert destroyed while showing unregisters itself and deletes its widget at once, without
    // running its completion.
    std::erase(showing(), this);
    if (panel_->sheetWindow) sheets().erase(panel_->sheetWindow);
    if (panel_->host) panel_->host->alertDidClose(*this);
    delete panel_->widget.data();
}

namespace {

// Gives a destructive button its mnemonic: the title's first letter that
// matches it (of either case) is marked, and Alt with it presses the button;
// a title without the letter takes the key alone.
void setMnemonic(QPushButton& button, const std::string& title, char mnemonic) {
    const QChar letter = QChar::fromLatin1(mnemonic).toLower();
    QString text;
    bool marked = false;
    for (QChar c : QString::fromStdString(title)) {
        if (c == QLatin1Char('&')) text += QLatin1Char('&');  // the title's own, shown as one
        else if (!marked && c.toLower() == letter) {
            text += QLatin1Char('&');
            marked = true;
        }
        text += c;
    }
    button.setText(text);
    if (!marked)
        button.setShortcut(QKeySequence(QKeyCombination(Qt::AltModifier, Qt::Key(letter.toUpper().unicode()))));
}

// Icon and texts on the left and above, buttons right-aligned below with the
// first button at the right end.
std::vector<QPushButton*> buildContent(QWidget* into, const Alert& alert, const std::function<void(int)>& pressed) {
    auto* outer = new QVBoxLayout(into);
    auto* top = new QHBoxLayout;
    auto* icon = new QLabel(into);
    int extent = into->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, into);
    icon->setPixmap(into->style()->standardIcon(iconFor(alert.alertStyle()), nullptr, into).pixmap(extent, extent));
    icon->setAlignment(Qt::AlignTop);
    top->addWidget(icon);
    auto* texts = new QVBoxLayout;
    auto* message = new QLabel(QString::fromStdString(alert.messageText()), into);
    message->setObjectName("alertMessage");
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    texts->addWidget(message);
    auto* informative = new QLabel(QString::fromStdString(alert.informativeText()), into);
    informative->setObjectName("alertInformative");
    informative->setTextFormat(Qt::PlainText);
    informative->setWordWrap(true);
    informative->setVisible(!alert.informativeText().empty());
    texts->addWidget(informative);
    top->addLayout(texts, 1);
    outer->addLayout(top);

    std::vector<std::string> titles = alert.buttonTitles();
    // An alert without buttons gets a single "OK" button, which answers kFirstButtonReturn.
    if (titles.empty()) titles.push_back("OK");
    std::vector<QPushButton*> buttons;
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    const std::optional<size_t> defaultIndex = alert.defaultButtonIndex();
    for (size_t i = 0; i < titles.size(); ++i) {
        auto* button = new QPushButton(QString::fromStdString(titles[i]), into);
        button->setObjectName(QString("alertButton%1").arg(i));
        // Comparing with an empty optional is false, so no button becomes default when
        // defaultButtonIndex() has none.
        if (i == defaultIndex) button->setDefault(true);
        if (std::optional<char> mnemonic = alert.destructiveMnemonic(i)) {
            // Neither Return (even while it has the keyboard) nor Space
            // (Tab never gives it the keyboard) presses it.
            button->setAutoDefault(false);
            button->setFocusPolicy(Qt::NoFocus);
            setMnemonic(*button, titles[i], *mnemonic);
        }
        // The response follows the title's index: the third title answers 1002.
        int response = Alert::kFirstButtonReturn + static_cast<int>(i);
        QObject::connect(button, &QPushButton::clicked, into, [pressed, response] { pressed(response); });
        buttons.push_back(button);
    }
    // The buttons are added after the stretch in reverse order. Titles A, B, C therefore read C B
    // A, with A at the right end.
    for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) row->addWidget(*it);
    outer->addLayout(row);
    return buttons;
}

}  // namespace

void Alert::setDestructiveButton(size_t index, char mnemonic) { destructive_[index] = mnemonic; }

std::optional<char> Alert::destructiveMnemonic(size_t index) const {
    auto it = destructive_.find(index);
    return it == destructive_.end() ? std::nullopt : std::optional<char>(it->second);
}

std::optional<size_t> Alert::defaultButtonIndex() const {
    // With no destructive buttons, index 0 is the default. buildContent() always has a button at
    // that index.
    if (destructive_.empty() || buttons_.empty()) return 0;  // an alert without buttons shows "OK"
    // "Cancel" first, else the first button that deletes nothing.
    for (size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i] == kCancelButtonTitle && !destructiveMnemonic(i)) return i;
    // Example: with titles "Delete" and "Keep", "Delete" destructive and no "Cancel", this loop
    // gives 1.
    for (size_t i = 0; i < buttons_.size(); ++i)
        if (!destructiveMnemonic(i)) return i;
    return std::nullopt;
}

void Alert::withdraw() {
    if (!panel_) return;
    // Clearing the completion before finish() is what keeps withdraw() silent. finish(0) still
    // hides the widget and tells any host.
    panel_->completion = nullptr;
    finish(0);
}

void Alert::finish(int response) {
    if (!panel_) return;
    // Moving the panel out first makes isShowing() false and makes repeated finish() calls return
    // early. It also lets the completion begin this alert again without the new panel being torn
    // down.
    std::unique_ptr<Panel> panel = std::move(panel_);
    std::erase(showing(), this);
    if (panel->sheetWindow) sheets().erase(panel->sheetWindow);
    if (panel->widget) {
        panel->widget->hide();
        // done() makes the exec() of runModal() return. deleteLater() waits for the event loop, so
        // the widget is not deleted inside its own click handler.
        if (panel->dialog) panel->dialog->done(response);
        panel->widget->deleteLater();
    }
    if (panel->host) panel->host->alertDidClose(*this);
    if (panel->completion) panel->completion(response);
}

void Alert::buildDialogButtons() {
    AlertDialog* dialog = panel_->dialog;
    panel_->buttons = buildContent(dialog, *this, [this](int response) { finish(response); });
    for (QPushButton* button : panel_->buttons) {
        if (button->text() == kCancelButtonTitle) dialog->cancelButton = button;
    }
    // Space presses the button with the keyboard: the default one.
    if (std::optional<size_t> index = defaultButtonIndex()) panel_->buttons[*index]->setFocus(Qt::OtherFocusReason);
}

QDialog* Alert::makeModalDialog(Completion completion) {
    panel_ = std::make_unique<Panel>();
    auto* dialog = new AlertDialog;
    panel_->widget = dialog;
    panel_->dialog = dialog;
    panel_->completion = std::move(completion);
    buildDialogButtons();
    dialog->setWindowModality(Qt::ApplicationModal);
    showing().push_back(this);
    return dialog;
}

int Alert::runModal() {
    // finish() runs the completion inside the event loop that exec() spins, so result holds the
    // pressed button's response before exec() returns.
    int result = kFirstButtonReturn;
    makeModalDialog([&result](int response) { result = response; })->exec();
    return result;
}

void Alert::beginModal(Completion completion) {
    QDialog* dialog = makeModalDialog(std::move(completion));
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void Alert::beginSheetModalForWindow(QWidget* window, Completion completion) {
    if (!window) return;
    // A sheet attaches to the top-level window, so passing any child widget puts the sheet on that
    // child's window.
    window = window->window();
    panel_ = std::make_unique<Panel>();
    auto* dialog = new AlertDialog(window);
    panel_->widget = dialog;
    panel_->dialog = dialog;
    panel_->completion = std::move(completion);
    panel_->sheetWindow = window;
    buildDialogButtons();
    dialog->setWindowModality(Qt::WindowModal);
    dialog->adjustSize();
    QRect frame = window->geometry();
    // Placed by its content's top, as the window's own geometry counts, whatever frames the window manager adds.
    dialog->setGeometry(frame.x() + (frame.width() - dialog->width()) / 2, frame.y() + kSheetOffset, dialog->width(),
                        dialog->height());
    // A second sheet on the same window replaces the first in sheets() without closing it.
    sheets()[window] = this;
    showing().push_back(this);
    dialog->open();
    // The keys go to the sheet: its default button and its mnemonics.
    dialog->activateWindow();
}

void Alert::beginInHost(AlertHost& host, Completion completion) {
    QWidget* container = host.alertContainer();
    // A host without a container shows nothing, and the alert stays not showing.
    if (!container) return;
    panel_ = std::make_unique<Panel>();
    auto* frame = new QFrame(container);
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setAutoFillBackground(true);
    panel_->widget = frame;
    panel_->completion = std::move(completion);
    panel_->host = &host;
    panel_->buttons = buildContent(frame, *this, [this](int response) { finish(response); });
    frame->setGeometry(container->rect());
    frame->raise();
    frame->show();
    if (std::optional<size_t> index = defaultButtonIndex()) panel_->buttons[*index]->setFocus();
    showing().push_back(this);
    host.alertDidShow(*this);
}

bool Alert::isShowing() const { return panel_ != nullptr; }

QWidget* Alert::widget() const { return panel_ ? panel_->widget.data() : nullptr; }

Alert* Alert::attachedSheet(const QWidget* window) {
    if (!window) return nullptr;
    auto it = sheets().find(window->window());
    return it == sheets().end() ? nullptr : it->second;
}

bool Alert::answerShown(int index) {
    if (showing().empty()) return false;
    Alert* alert = showing().back();
    // The index counts buttons in title order, not screen order: 0 is the first title, at the
    // right end.
    if (index < 0 || static_cast<size_t>(index) >= alert->panel_->buttons.size()) return false;
    alert->panel_->buttons[static_cast<size_t>(index)]->click();
    return true;
}

}  // namespace desktop
