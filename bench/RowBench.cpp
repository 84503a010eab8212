// Clipping rows: painting 20 visible mixed rows beside a plain
// QStyledItemDelegate painting the same texts, a 10 MB row beside a
// 500-character one, and the height cache at 100,000 clippings x 2 widths
// (memory beside a std::unordered_map<std::string, float> of the same entries,
// a read, a write, and a synchronise of the settings file with the stored
// cache beside the same file without it). Runs on Qt's offscreen platform in
// a temporary settings folder.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

#include <malloc.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/UserDefaults.h"
#include "views/TLCellHeightCache.h"
#include "views/TLClippingCellView.h"
#include "views/TLClippingRowView.h"

namespace {

using Cell = TLClippingCellView;
using Fields = Cell::Fields;

// kRows is the number of rows painted per frame, and kWidth is the width of each row in pixels.
constexpr int kRows = 20;
constexpr int kWidth = 360;
// Each of these clippings gets two cached heights, so the cache holds 200,000 entries.
constexpr int kClippings = 100000;

// thumbnail is set only for image rows. height is the row's height in pixels.
struct Row {
    Fields fields;
    QImage thumbnail;
    int height;
};

QString sentence(int i) {
    return QStringLiteral("Row %1: a clipping of ordinary length, copied from a mail or a page, which wraps over "
                          "two or three lines in the panel.")
        .arg(i);
}

// Text, link with title, image with thumbnail and listed text with a badge, in turn.
std::vector<Row> mixedRows() {
    std::vector<Row> rows;
    // One thumbnail is filled once, and every image row holds a copy of it. QImage copies share
    // their pixel data until written.
    QImage thumbnail(600, 300, QImage::Format_ARGB32_Premultiplied);
    thumbnail.fill(QColor(200, 120, 40));
    for (int i = 0; i < kRows; ++i) {
        Row row;
        row.height = 80;
        Fields& f = row.fields;
        // Rows follow i % 4. Text rows are 0, 4, 8 …, link rows 1, 5 …, image rows 2, 6 … at
        // height 150, and listed rows 3, 7 … at height 100. Twenty rows make five of each, 2,050
        // pixels in all.
        switch (i % 4) {
        case 0:
            f.textEmpty = false;
            f.body = Cell::normalizedBody(sentence(i));
            break;
        case 1:
            // The comma operator sets all three flags in one statement.
            f.hasURL = true, f.urlEmpty = false, f.urlNameEmpty = false;
            f.body = QStringLiteral("https://www.example.org/articles/%1/a-page-with-a-long-address").arg(i);
            f.urlName = QStringLiteral("The page's title, number %1").arg(i);
            f.sourceLine = f.body;
            break;
        case 2:
            f.hasImage = true;
            f.color = 0x336699;
            row.thumbnail = thumbnail;
            row.height = 150;
            break;
        default:
            f.textEmpty = false;
            f.body = Cell::normalizedBody(sentence(i));
            f.hasList = true;
            f.listName = QStringLiteral("Work");
            row.height = 100;
            break;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

int totalHeight(const std::vector<Row>& rows) {
    int h = 0;
    for (const auto& row : rows) h += row.height;
    return h;
}

// For each row, the shared row view points at that row's cell and is drawn, and then the cell is
// drawn. translate moves the painter to the row's frame, so both draw in their own coordinates,
// and restore undoes the move before the next row.
void paintRows(QPainter& painter, std::vector<std::unique_ptr<Cell>>& cells, const std::vector<Row>& rows) {
    TLClippingRowView rowView;
    double y = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        QRectF frame(0, y, kWidth, rows[i].height);
        rowView.setFrame(frame);
        rowView.setCellView(cells[i].get());
        cells[i]->setFrame(frame);
        painter.save();
        painter.translate(frame.topLeft());
        rowView.draw(painter, rowView.bounds());
        cells[i]->drawRect(painter, cells[i]->bounds());
        painter.restore();
        y += rows[i].height;
    }
}

// Each cell receives its row's fields and thumbnail, shows list names, and has its index set as
// its row.
std::vector<std::unique_ptr<Cell>> cellsFor(const std::vector<Row>& rows) {
    std::vector<std::unique_ptr<Cell>> cells;
    for (size_t i = 0; i < rows.size(); ++i) {
        auto cell = std::make_unique<Cell>();
        cell->setFields(rows[i].fields);
        cell->setClippingImage(rows[i].thumbnail);
        cell->setShowsListName(true);
        cell->setRow(int64_t(i));
        cells.push_back(std::move(cell));
    }
    return cells;
}

// A repaint of the visible rows, as scrolling or the age timer asks.
void BM_Paint20MixedRows(benchmark::State& state) {
    auto rows = mixedRows();
    auto cells = cellsFor(rows);
    // The image is only a drawing surface, so its contents never matter.
    QImage frame(kWidth, totalHeight(rows), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        // The painter is made fresh in each iteration, so its destructor ends the painting inside
        // the timed part.
        QPainter painter(&frame);
        paintRows(painter, cells, rows);
    }
}
BENCHMARK(BM_Paint20MixedRows)->Unit(benchmark::kMillisecond);

// The first paint of rows just given to their cells: every text laid out anew.
void BM_Paint20MixedRowsFresh(benchmark::State& state) {
    auto rows = mixedRows();
    QImage frame(kWidth, totalHeight(rows), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        // Building the cells inside the loop is the only difference from BM_Paint20MixedRows.
        auto cells = cellsFor(rows);
        QPainter painter(&frame);
        paintRows(painter, cells, rows);
    }
}
BENCHMARK(BM_Paint20MixedRowsFresh)->Unit(benchmark::kMillisecond);

// It exposes the protected initStyleOption so the benchmark can fill its own option.
class PlainDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::initStyleOption;
};

void BM_PlainDelegate20Texts(benchmark::State& state) {
    auto rows = mixedRows();
    QStandardItemModel model(kRows, 1);
    for (int i = 0; i < kRows; ++i) {
        // Image rows have an empty body, so they are given the text "image" to keep every item
        // painting text.
        QString text = rows[size_t(i)].fields.body.isEmpty() ? QStringLiteral("image") : rows[size_t(i)].fields.body;
        model.setItem(i, 0, new QStandardItem(text));
    }
    PlainDelegate delegate;
    QImage frame(kWidth, totalHeight(rows), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter painter(&frame);
        int y = 0;
        for (int i = 0; i < kRows; ++i) {
            QStyleOptionViewItem option;
            option.rect = QRect(0, y, kWidth, rows[size_t(i)].height);
            option.features |= QStyleOptionViewItem::WrapText;
            // rect and WrapText are set first. initStyleOption then fills the text, font and other
            // values from the model index.
            delegate.initStyleOption(&option, model.index(i, 0));
            delegate.paint(&painter, option, model.index(i, 0));
            y += rows[size_t(i)].height;
        }
    }
}
BENCHMARK(BM_PlainDelegate20Texts)->Unit(benchmark::kMillisecond);

// One text row given its clipping's text (copied as the store hands it over,
// then normalised) and painted, for a 500-character text and a 10 MB one.
void paintTextRow(benchmark::State& state, const std::string& text) {
    QImage frame(kWidth, 180, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        std::string copy = text;
        Fields f;
        f.textEmpty = copy.empty();
        f.body = Cell::normalizedBody(std::string_view(copy));
        Cell cell;
        cell.setFields(f);
        cell.setFrame(QRectF(0, 0, kWidth, 180));
        QPainter painter(&frame);
        cell.drawRect(painter, cell.bounds());
    }
}
void BM_TextRow500(benchmark::State& state) {
    std::string text;
    while (text.size() < 500) text += "word and word, ";
    // "word and word, " is 15 characters long. 34 repeats make 510, which is cut to exactly 500.
    text.resize(500);
    paintTextRow(state, text);
}
BENCHMARK(BM_TextRow500)->Unit(benchmark::kMicrosecond);
void BM_TextRow10MB(benchmark::State& state) {
    std::string text;
    while (text.size() < (10u << 20)) text += "word and word, ";
    paintTextRow(state, text);
}
BENCHMARK(BM_TextRow10MB)->Unit(benchmark::kMicrosecond);
// Painting alone: the row already holds its cut body.
void paintHeldRow(benchmark::State& state, size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += "word and word, ";
    Fields f;
    f.textEmpty = false;
    f.body = Cell::normalizedBody(std::string_view(text));
    Cell cell;
    cell.setFields(f);
    cell.setFrame(QRectF(0, 0, kWidth, 180));
    QImage frame(kWidth, 180, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter painter(&frame);
        cell.drawRect(painter, cell.bounds());
    }
}
void BM_PaintHeldRow500(benchmark::State& state) { paintHeldRow(state, 500); }
BENCHMARK(BM_PaintHeldRow500)->Unit(benchmark::kMicrosecond);
void BM_PaintHeldRow10MB(benchmark::State& state) { paintHeldRow(state, 10u << 20); }
BENCHMARK(BM_PaintHeldRow10MB)->Unit(benchmark::kMicrosecond);

// Height cache -----------------------------------------------------------------

std::string clippingID(int i) {
    char buffer[40];
    // "C-", eight hex digits and the 28-character tail make 38 characters plus the terminator,
    // which fits in 40. For example, i = 255 gives "C-000000FF-1111-2222-3333-444455556666".
    std::snprintf(buffer, sizeof buffer, "C-%08X-1111-2222-3333-444455556666", unsigned(i));
    return buffer;
}

// This is glibc's count of bytes in allocated heap chunks. The benchmarks use the difference
// between two readings.
size_t heapBytes() { return mallinfo2().uordblks; }

void fillCache() {
    // The static flag makes the fill happen once per process, whichever benchmark calls it first.
    static bool filled = false;
    if (filled) return;
    filled = true;
    for (int i = 0; i < kClippings; ++i) {
        // Each clipping gets one height at width 320 and another at 400.5. For example, i = 61
        // stores 41 at width 320 and 51 at width 400.5.
        TLCellHeightCache::setCellHeight(40 + i % 60, clippingID(i), 320);
        TLCellHeightCache::setCellHeight(50 + i % 60, clippingID(i), 400.5);
    }
}

void BM_CacheMemory(benchmark::State& state) {
    // This benchmark must call fillCache before any other does. Otherwise the flag makes the fill
    // a no-op, and the cache cleared here stays empty.
    TLCellHeightCache::sharedCache().setCachedHeights(foundation::PlistValue::Dictionary{});
    for (auto _ : state) {
        size_t before = heapBytes();
        fillCache();
        state.counters["MB"] = double(heapBytes() - before) / 1e6;
        state.counters["clippings"] = double(TLCellHeightCache::sharedCache().count());
    }
}

void BM_UnorderedMapMemory(benchmark::State& state) {
    for (auto _ : state) {
        size_t before = heapBytes();
        // The map is a comparison holding the same 200,000 heights, keyed by id plus "/width" and
        // stored as floats.
        auto* map = new std::unordered_map<std::string, float>();
        for (int i = 0; i < kClippings; ++i) {
            (*map)[clippingID(i) + "/320"] = float(40 + i % 60);
            (*map)[clippingID(i) + "/400.5"] = float(50 + i % 60);
        }
        state.counters["MB"] = double(heapBytes() - before) / 1e6;
        // DoNotOptimize keeps the filled map from being optimized away before it is deleted.
        benchmark::DoNotOptimize(map);
        delete map;
    }
}

void BM_CacheRead(benchmark::State& state) {
    fillCache();
    std::vector<std::string> ids;
    // Fixed seeds give the same 4,096 ids every run. Masking with 4095 cycles through them.
    std::mt19937 random(7);
    for (int i = 0; i < 4096; ++i) ids.push_back(clippingID(int(random() % kClippings)));
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(TLCellHeightCache::cellHeightForClipping(ids[i++ & 4095], 320));
}

void BM_CacheWrite(benchmark::State& state) {
    fillCache();
    std::vector<std::string> ids;
    std::mt19937 random(8);
    for (int i = 0; i < 4096; ++i) ids.push_back(clippingID(int(random() % kClippings)));
    size_t i = 0;
    for (auto _ : state) {
        // The ids all come from the filled range, so every write replaces an existing height at
        // width 320. The heights cycle from 0 to 89.
        TLCellHeightCache::setCellHeight(double(i % 90), ids[i & 4095], 320);
        ++i;
    }
}

// synchronize() of the shared settings file after one other setting changed,
// with the stored cache in it and without.
void synchronizeSettings(benchmark::State& state, bool withCache) {
    fillCache();
    auto suite = foundation::UserDefaults::applicationGroup();
    // With the cache, its heights are written into the settings now. Without it, the key is
    // removed, so the file differs only by the cache.
    if (withCache) TLCellHeightCache::storeNow();
    if (!withCache) suite->removeObjectForKey(TLCellHeightCache::kSettingsKey);
    // Forty other settings give the file ordinary content besides the cache. Each timed iteration
    // changes one setting and synchronises.
    for (int i = 0; i < 40; ++i) suite->setInteger(i, "Setting" + std::to_string(i));
    suite->synchronize();
    int64_t n = 0;
    for (auto _ : state) {
        suite->setInteger(++n, "TLUserDefaultsClipboardChangeCount");
        suite->synchronize();
    }
    // The counter reports the settings file's size after the loop, in KiB.
    state.counters["file_KB"] = double(std::filesystem::file_size(suite->filePath())) / 1024;
}
void BM_SynchronizeWithCache(benchmark::State& state) { synchronizeSettings(state, true); }
void BM_SynchronizeWithoutCache(benchmark::State& state) { synchronizeSettings(state, false); }

}  // namespace

// Each memory benchmark runs its body once, because the filled cache cannot be measured a second
// time.
BENCHMARK(BM_CacheMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnorderedMapMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CacheRead)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_CacheWrite)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_SynchronizeWithCache)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SynchronizeWithoutCache)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // This home holds the temporary settings, data and cache folders, pointed to through the XDG
    // variables.
    auto home = std::filesystem::temp_directory_path() / ("row_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    int status = 0;
    {
        // QApplication lives in an inner scope so that it is destroyed before the folder is
        // removed.
        QApplication app(argc, argv);
        ::benchmark::Initialize(&argc, argv);
        ::benchmark::RunSpecifiedBenchmarks();
        ::benchmark::Shutdown();
    }
    std::error_code ignored;
    // The error_code overload never throws, so a failed cleanup does not change how the program
    // exits.
    std::filesystem::remove_all(home, ignored);
    return status;
}
