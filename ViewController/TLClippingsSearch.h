#pragma once
// The clippings panel's search: the field that takes the title's place in the
// header (made with the first search, faded in over the title and out again),
// the search's state (whether one runs, the text its fetch was made for), the
// field's keys, the key that ended a search kept from the table until it is
// let go, and the table's delete keys held after it. The panel fetches the
// clippings holding the text, shows its rows and its empty state; the search
// asks it through the actions it was given.
//
// Main queue only.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAbstractButton;
class QEvent;
class QGraphicsOpacityEffect;
class QKeyEvent;
class QLabel;
class QLineEdit;
class TLClippingsTableView;
class TLTitleView;
class TLView;
namespace desktop {
class Animation;
}

class TLClippingsSearch : public QObject {
public:
    static constexpr double kAnimationSeconds = 0.2;

    // The panel's parts the search works in and what it asks of the panel.
    struct Panel {
        TLView& header;
        TLTitleView& title;
        QAbstractButton& searchButton;
        TLClippingsTableView& table;
        QLabel& footer;
        // Whether the panel is dark now.
        std::function<bool()> darkMode;
        // The name of the list on show; none in the main history.
        std::function<std::optional<std::string>()> listName;
        // Fetches anew for the search's state now and shows the rows.
        std::function<void()> refetchRows;
        // How many clippings the fetch holds.
        std::function<int64_t()> resultCount;
        // The empty-state picture shown (true) or hidden.
        std::function<void(bool shown)> showEmptyState;
        // The footer's count of the rows shown.
        std::function<void()> updateFooterText;
        std::function<void()> updateVisibleRowHeights;
        std::function<void()> showPreferences;
        std::function<void()> beep;
    };

    // Follows the header's size; the field is made with the first search.
    explicit TLClippingsSearch(Panel panel);
    ~TLClippingsSearch() override;
    TLClippingsSearch(const TLClippingsSearch&) = delete;
    TLClippingsSearch& operator=(const TLClippingsSearch&) = delete;

    bool isSearching() const { return isSearching_; }
    void setIsSearching(bool searching) { isSearching_ = searching; }
    // The text the rows were fetched for; none without a search.
    const std::optional<std::string>& searchString() const { return searchString_; }
    void setSearchString(std::optional<std::string> text) { searchString_ = std::move(text); }
    // Made with the first search.
    QLineEdit* field() const { return field_; }
    QAbstractButton* cancelButton() const { return cancelButton_; }

    // Shows the field in the title's place and starts an empty search; while
    // searching, gives the field the keyboard again.
    void toggle(bool animated);
    // Ends the search: the title and the whole history or list come back.
    void cancel(bool animated);
    // The user changed the field's text (typing, pasting, undoing); code that
    // sets the text calls fetchResults() itself.
    void textDidChange();
    // Fetches the clippings holding the field's text, unless that search is on show.
    void fetchResults();
    // Text typed in the table: starts a search with it, or adds it to the one
    // running, and fetches.
    void typeText(const QString& text);
    // The field's own keys; true when the key was taken.
    bool fieldKeyPress(const QKeyEvent& event);
    void fieldKeyReleased(const QKeyEvent& event);
    // Whether the table takes no notice of this key event: the key whose
    // press in the field ended the search, its repeats and its release (a new
    // press after the release is the table's).
    bool ignoresSearchEndingKey(const QKeyEvent& key);
    // Whether the table's delete keys only beep now: from the end of a search
    // until the hold ends (endDeleteHold()). Backspace pressed again and
    // again to empty the field would go on deleting the selected clippings,
    // the field emptied.
    bool holdsDeleteKeys() const { return holdsDeleteKeys_; }
    // The hold ends: the person chose a row (an arrow key, a click, a number
    // key, even on the row selected), the selection moved to other clippings
    // by any means (a new clipping selected, the window's scroll to the top),
    // or the window closed.
    void endDeleteHold() { holdsDeleteKeys_ = false; }
    // The field and the search button drawn for the panel's appearance now.
    void updateAppearance();

protected:
    // The header's size and the field's keys.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void makeField();
    void layoutField();
    void updateFieldAppearance();
    // Tab, Down and Return: the table takes the keyboard on the first result.
    void moveFromFieldToTable();
    void setSearchButtonSelected(bool selected);

    Panel panel_;
    std::optional<std::string> searchString_;
    bool isSearching_ = false;
    QLineEdit* field_ = nullptr;  // the header's child
    QAbstractButton* cancelButton_ = nullptr;
    QGraphicsOpacityEffect* fieldOpacity_ = nullptr;
    QGraphicsOpacityEffect* titleOpacity_ = nullptr;
    std::shared_ptr<desktop::Animation> animation_;
    // The key pressed in the field and not yet let go, and the one whose
    // press ended the search (0: none).
    int fieldKeyDown_ = 0;
    int searchEndingKey_ = 0;
    std::optional<unsigned long> searchEndingKeyReleasedAt_;  // the time of its last release seen
    bool holdsDeleteKeys_ = false;
};
