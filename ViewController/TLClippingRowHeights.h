#pragma once
// The heights of the clippings panel's rows. They live in the table's
// vertical header. Only rows within two screens of the viewport are asked
// for: an unmeasured row takes a placeholder at once and its measurement is
// queued (one clipping at a time, on a thread of its own, on values read on
// the main thread), then stored in the height cache (TLCellHeightCache) and
// applied to the row that clipping is on when it lands. A clipping that
// cannot be measured stores the minimum height, so it is never queued again.
//
// It reads the panel through what it is given at construction: the table,
// the rows shown (in row order), whether a list is on show (a row then shows
// no list name) and the panel's width.
//
// Main queue only, except where an operation says otherwise.
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

class Clipping;
class QHeaderView;
class TLClippingsTableView;
namespace store {
class Context;
}

class TLClippingRowHeights {
public:
    static constexpr double kContentFontSize = 14;  // p
    static constexpr double kLineFontSize = 12;     // q: the list-name and source lines
    static constexpr double kTextInset = 52;        // the text width is the panel's less this
    static constexpr double kMeasureBox = 300;
    static constexpr int kMeasuredCharacters = 500;
    static constexpr int kDefaultRowLines = 8;
    static constexpr int64_t kMostRowLines = 100;  // a larger setting measures no taller

    struct Panel {
        TLClippingsTableView& table;
        // The clippings of the rows shown, in row order (outlives this).
        const std::vector<std::shared_ptr<Clipping>>& rows;
        // Whether one list is on show.
        std::function<bool()> showsList;
        // The panel's width, which the heights are kept by.
        std::function<double()> width;
    };

    explicit TLClippingRowHeights(Panel panel);
    // Joins the measuring thread.
    ~TLClippingRowHeights();
    TLClippingRowHeights(const TLClippingRowHeights&) = delete;
    TLClippingRowHeights& operator=(const TLClippingRowHeights&) = delete;

    // The least content height of a row: two lines of the content font.
    static double minimumContentHeight();
    // What a short unmeasured row takes: the least content, its margin and no bottom line.
    static int placeholderRowHeight();

    // The row's height, a whole number; queues the measurement of an
    // unmeasured clipping and answers its placeholder. 0 outside the rows.
    int heightOfRow(int row);
    // Gives the row its height, when that differs from the one it has.
    void setRowHeight(int row);
    // Gives the rows within two screens of the viewport their heights.
    void updateVisibleRowHeights();
    // The rows from first to last (a moved row and those it passed) take
    // their clippings' heights again.
    void updateRows(int first, int last);
    // The clippings' shown content changed: their heights are measured anew,
    // those near the viewport at once.
    void clippingsChanged(const std::vector<std::shared_ptr<Clipping>>& updated);
    // The tallest a row's content gets, from the row-lines setting and the
    // panel's width; 0 until a row is asked for after a reset.
    double maxHeight() const { return maxHeight_; }
    void setMaxHeight(double height) { maxHeight_ = height; }

    // The rows a landed measurement is applied to: the viewport's and three
    // times as many above and below; {0, -1} without rows.
    std::pair<int, int> rowsNearViewport() const;
    int rowOfClippingNearViewport(const std::string& clippingID) const;

    // Clippings whose measurement is queued and not yet landed.
    size_t pendingMeasurements() const { return pendingMeasurements_.size(); }
    // Runs inside every measurement, on the measuring thread (for tests).
    void setMeasurementObserver(std::function<void()> observer) { measurementObserver_ = std::move(observer); }
    // Waits until every queued measurement has run (for tests and benchmarks).
    void waitForMeasurements();

    // The text a row measures, read on the main thread: the link or the text,
    // from its first non-blank byte, at most what 500 characters can take.
    static QString measuredText(const Clipping& clipping);
    // The measurement's own trimming: blanks off the front, the first 500
    // characters, blanks off the end.
    static QString trimmedForMeasuring(QString text);
    // Drops the heights of clippings the store no longer holds (on the
    // context's queue), looking up a few hundred identifiers at a time.
    static void pruneHeights(store::Context& context);

    // Rows resized together: with its updates on, the header finds the
    // position of every section it resizes, adding up the sizes of all the
    // sections before it (100,000 at the longest history). The table still
    // hears of each resize.
    class QuietHeader {
    public:
        explicit QuietHeader(QHeaderView& header);
        ~QuietHeader();
        QuietHeader(const QuietHeader&) = delete;
        QuietHeader& operator=(const QuietHeader&) = delete;

    private:
        QHeaderView& header_;
        bool was_;
    };

private:
    class MeasuringThread;
    class Landings;

    void queueMeasurement(const Clipping& clipping);
    void measurementsLanded();

    Panel panel_;
    double maxHeight_ = 0;
    bool updatingHeights_ = false;
    std::unordered_set<std::string> pendingMeasurements_;
    std::function<void()> measurementObserver_;
    std::shared_ptr<Landings> landings_;
    std::unique_ptr<MeasuringThread> queue_;
    // Work queued elsewhere holds this weakly; it ends with the heights.
    std::shared_ptr<TLClippingRowHeights*> self_;
};
