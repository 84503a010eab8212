/*
 * Draws one clipping row. The left column shows the age and either a shortcut label or a kind
 * icon. The content area shows wrapped body text under an optional title, or an image thumbnail,
 * followed by an optional source line, a list-name badge and a corner mark. setClipping reduces
 * the clipping once to Fields (normalised body, cut single-line fields, emptiness flags), so
 * painting reads only fields_. The body layout and the scaled thumbnail are cached across paints
 * and rebuilt only when their inputs change. contentHeight, bottomLineHeight and badgeRect depend
 * only on their arguments, so row geometry can be worked out without a painted view.
 */
#include "TLClippingCellView.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QStringDecoder>
#include <QTextLayout>

#include <cmath>

#include "NSImageExtras.h"
#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/NSColorTavloColors.h"
#include "platform/desktop/KeyLabels.h"
#include "platform/foundation/Date.h"

namespace {

constexpr double kCellInset = 10;  // content top, and the height the rows lose above and below
constexpr double kTitleHeight = 18;
// This is how far the body moves down under a title line: the title's 18 plus 2.
constexpr double kTitleAdvance = 20;
constexpr double kListLine = 12;  // + ceil(q): the list-name line of a row with a badge
constexpr double kLineCut = 500;  // single-line fields are cut before eliding
// These are the flag masks passed to modifierFlagsLabel for the shortcut groups: rows 0–9 use the
// first, rows 10–19 the second, rows 20–29 the third.
constexpr uint64_t kCommand = 0x100000, kOption = 0x80000, kControl = 0x40000;

QColor white(double level, double alpha = 1) { return QColor::fromRgbF(level, level, level, alpha); }

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }
bool isLineBreak(char16_t c) { return c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029 || c == 0x85; }
bool isSpace(char16_t c) { return isBlank(c) || isLineBreak(c) || QChar(c).isSpace(); }

// Control characters shown as their pictures, so NUL and escape sequences are
// seen rather than acted on or dropped.
char16_t visible(char16_t c) {
    // Each C0 control except tab, LF and CR moves into the Control Pictures block by adding
    // 0x2400, so 0x1B becomes U+241B; DEL gets its own picture.
    if (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') return char16_t(0x2400 + c);
    if (c == 0x7F) return 0x2421;
    return c;
}

// The body's normalisation, fed in pieces so that only as much of a long text
// is read as the first 500 characters of the result need.
class BodyNormalizer {
public:
    // False once the result is long enough that more input cannot change it.
    bool feed(QStringView piece) {
        // pending_ holds the white space seen since the last visible character and reaches out_
        // only when another visible character follows, so white space at either end never appears.
        // For example, "  a \n  b " gives "a \nb".
        for (QChar qc : piece) {
            char16_t c = qc.unicode();
            if (isBlank(c)) {
                // A run of blanks becomes one blank; a blank after a line break goes.
                if (!started_ || pendingEndsWithBreak_ || pendingBlank_) continue;
                pending_ += u' ';
                pendingBlank_ = true;
            } else if (isSpace(c)) {
                if (!started_) continue;
                pending_ += visible(c);
                pendingBlank_ = false;
                pendingEndsWithBreak_ = isLineBreak(c);
            } else {
                started_ = true;
                out_ += pending_;
                pending_.clear();
                pendingBlank_ = pendingEndsWithBreak_ = false;
                out_ += visible(c);
                // Input stops at kBodyLimit + 1 units; the extra unit lets result() see whether
                // the cut would split a surrogate pair.
                if (out_.size() > TLClippingCellView::kBodyLimit) return false;
            }
        }
        return true;
    }
    QString result() {
        // White space at the end never shows: pending_ is dropped.
        if (out_.size() > TLClippingCellView::kBodyLimit) {
            qsizetype cut = TLClippingCellView::kBodyLimit;
            // When the cut falls between the two halves of a pair, it moves back by one so the
            // pair is dropped whole; the result then holds kBodyLimit − 1 units.
            if (QChar::isHighSurrogate(out_[cut - 1].unicode()) && QChar::isLowSurrogate(out_[cut].unicode())) --cut;
            out_.truncate(cut);
        }
        return out_;
    }

private:
    QString out_;
    QString pending_;
    bool started_ = false;
    bool pendingBlank_ = false;
    bool pendingEndsWithBreak_ = false;
};

// A single-line field, cut before it is elided so a long address costs no more
// than a short one.
QString lineField(const std::optional<std::string>& value) {
    if (!value || value->empty()) return {};
    std::string_view text = *value;
    // One UTF-16 unit takes at most 3 bytes of UTF-8, so 2000 bytes still give at least 500 units.
    // A sequence split by the byte cut lies past those 500 and is dropped by left().
    if (text.size() > 4 * kLineCut) text = text.substr(0, 4 * kLineCut);
    QString line = QString::fromUtf8(text.data(), qsizetype(text.size())).left(qsizetype(kLineCut));
    // Line breaks become spaces so the field stays on one line; other controls become their
    // pictures.
    for (auto& c : line)
        if (isLineBreak(c.unicode())) c = u' ';
        else c = QChar(visible(c.unicode()));
    return line;
}

// Text laid out from the top left of box with word wrapping; when more text
// follows than the box holds, the last line that fits ends in an ellipsis.
struct WrappedText {
    QTextLayout layout;
    int lines = 0;
    QString elided;  // the last line's text when truncated
    // These hold the top and ascent of the last kept line; draw() puts the elided text's baseline
    // from them.
    double elidedY = 0;
    double elidedAscent = 0;

    void lay(const QString& text, const QFont& font, const QSizeF& box) {
        QString laid = text;
        // LF and CR become U+2028 so that QTextLayout breaks the line there instead of showing a
        // glyph.
        for (auto& c : laid)
            if (c == u'\n' || c == u'\r') c = QChar::LineSeparator;
        layout.setText(laid);
        layout.setFont(font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setTextDirection(Qt::LeftToRight);
        layout.setTextOption(option);
        layout.setCacheEnabled(true);
        layout.beginLayout();
        double y = 0;
        QTextLine overflow;  // the first line that does not fit
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(box.width());
            // The first line is always kept, even if it is taller than the box. Later lines stop
            // at the first that would pass the bottom, with 0.01 of slack for rounding.
            if (lines > 0 && y + line.height() > box.height() + 0.01) {
                overflow = line;
                break;
            }
            line.setPosition(QPointF(0, y));
            y += line.height();
            ++lines;
        }
        layout.endLayout();
        elided.clear();
        if (overflow.isValid() && lines > 0) {
            QTextLine last = layout.lineAt(lines - 1);
            // The ellipsis line holds what fits in one width: the last line
            // and the one after it hold more than that unless both are short
            // (ended by line breaks), so eliding needs only their characters
            // (eliding shapes all it is given).
            qsizetype length = qsizetype(kLineCut);
            if (last.naturalTextWidth() + overflow.naturalTextWidth() > box.width())
                length = overflow.textStart() + overflow.textLength() - last.textStart();
            // For a last line starting at character 120 and an overflow line covering 160 to 210,
            // length is 90 characters (still capped at kLineCut).
            QString rest = laid.mid(last.textStart(), std::min(length, qsizetype(kLineCut)));
            for (auto& c : rest)
                if (c == QChar::LineSeparator) c = u' ';
            elided = QFontMetricsF(font).elidedText(rest, Qt::ElideRight, box.width());
            elidedY = last.y();
            elidedAscent = last.ascent();
        }
    }
    void draw(QPainter& painter, const QPointF& origin) const {
        // A truncated layout draws every kept line but the last; the elided text takes that line's
        // place.
        int plain = elided.isNull() ? lines : lines - 1;
        for (int i = 0; i < plain; ++i) layout.lineAt(i).draw(&painter, origin);
        // drawText takes a baseline point, hence the ascent added to the line's top.
        if (!elided.isNull()) painter.drawText(QPointF(origin.x(), origin.y() + elidedY + elidedAscent), elided);
    }
};

void drawWrapped(QPainter& painter, const QString& text, const QRectF& rect, const QFont& font, const QColor& color) {
    // Empty text or no width draws nothing. This path lays the text out afresh on every call and
    // caches nothing.
    if (text.isEmpty() || rect.width() <= 0) return;
    WrappedText wrapped;
    wrapped.lay(text, font, rect.size());
    painter.save();
    painter.setPen(color);
    // The clip keeps a first line taller than the rect from spilling out of it.
    painter.setClipRect(rect, Qt::IntersectClip);
    wrapped.draw(painter, rect.topLeft());
    painter.restore();
}

QImage kindIcon(TLClippingCellView::Kind kind, const QColor& tint) {
    // Tinted once per kind and colour; painting stays on the main queue.
    static QHash<QString, QImage> tinted;
    static const char* const names[] = {":/views/clipping-text.png", ":/views/clipping-url.png",
                                        ":/views/clipping-image.png"};
    // The key joins the kind's number to the colour's ARGB hex name, so different kinds in the
    // same colour are cached apart.
    QString key = QString::number(int(kind)) + tint.name(QColor::HexArgb);
    auto it = tinted.find(key);
    if (it != tinted.end()) return *it;
    QImage icon(QString::fromLatin1(names[int(kind)]));
    // A missing resource is cached as a null image: the file is not looked up again, and drawIcon
    // draws nothing.
    QImage image = icon.isNull() ? QImage() : NSImageExtras::colorizedImage(icon, tint);
    tinted.insert(key, image);
    return image;
}

}  // namespace

// Holds the body's wrapped layout together with the text, box and font it was made for;
// drawMainText rebuilds it when any of the three differ.
struct TLClippingCellView::BodyLayout {
    QString text;
    QSizeF box;
    QFont font;
    WrappedText wrapped;
};

TLClippingCellView::TLClippingCellView() = default;
TLClippingCellView::~TLClippingCellView() = default;

// Decodes 4096 bytes at a time and stops as soon as the normaliser has enough, so a very long
// clipping costs about as much as a short one. The decoder keeps state between pieces, so a UTF-8
// sequence split at a piece boundary still decodes as one character.
QString TLClippingCellView::normalizedBody(std::string_view utf8) {
    BodyNormalizer normalizer;
    QStringDecoder decoder(QStringDecoder::Utf8);
    constexpr size_t kPiece = 4096;
    for (size_t at = 0; at < utf8.size(); at += kPiece) {
        QString piece = decoder.decode(QByteArrayView(utf8.data() + at, qsizetype(std::min(kPiece, utf8.size() - at))));
        if (!normalizer.feed(piece)) return normalizer.result();
    }
    return normalizer.result();
}

QString TLClippingCellView::normalizedBody(const QString& text) {
    BodyNormalizer normalizer;
    normalizer.feed(text);
    return normalizer.result();
}

QColor TLClippingCellView::colorFromValue(int64_t value) {
    // Only the low 24 bits count, read as 0xRRGGBB, and alpha is always 1. For example, 0xFF8000
    // gives red 1, green 128/255 and blue 0; higher bits and the sign are ignored.
    auto rgb = static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFF);
    return QColor::fromRgbF(((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, 1.0);
}

TLClippingCellView::Kind TLClippingCellView::kindOf(const Fields& fields) {
    // An image counts only when there is no text. Otherwise any non-empty URL makes a link, and
    // everything else is text.
    if (fields.hasImage && fields.textEmpty) return Kind::Image;
    if (!fields.urlEmpty) return Kind::Link;
    return Kind::Text;
}

void TLClippingCellView::setFields(const Fields& fields) {
    fields_ = fields;
    kind_ = kindOf(fields_);
    // The cached body layout is dropped because the body may have changed; no repaint is asked for
    // here.
    bodyLayout_.reset();
}

void TLClippingCellView::setClipping(std::shared_ptr<Clipping> clipping) {
    // Only a different clipping pointer asks for a repaint. Setting the same clipping again
    // refreshes the fields without one.
    bool other = clipping != clipping_;
    clipping_ = std::move(clipping);
    Fields fields;
    if (clipping_) {
        auto text = clipping_->text();
        auto url = clipping_->url();
        auto urlName = clipping_->urlName();
        auto urlSource = clipping_->urlSource();
        auto image = clipping_->image();
        fields.hasImage = image.has_value();
        fields.textEmpty = !text || text->empty();
        fields.hasURL = url.has_value();
        fields.urlEmpty = !url || url->empty();
        fields.urlNameEmpty = !urlName || urlName->empty();
        fields.urlSourceEmpty = !urlSource || urlSource->empty();
        // The body is the URL when there is one, otherwise the text, otherwise empty.
        fields.body = normalizedBody(!fields.urlEmpty ? std::string_view(*url)
                                     : text           ? std::string_view(*text)
                                                      : std::string_view());
        fields.urlName = lineField(urlName);
        // With no source, the source line falls back to the URL.
        fields.sourceLine = lineField(!fields.urlSourceEmpty ? urlSource : url);
        if (auto list = clipping_->list()) {
            fields.hasList = true;
            fields.listName = lineField(list->name());
        }
        fields.color = clipping_->color();
        if (auto date = clipping_->tavloDate()) fields.tavloDate = date->timeIntervalSince1970();
    }
    setFields(fields);
    if (other) setNeedsDisplay();
}

void TLClippingCellView::setClippingImage(const QImage& image) {
    // Equal cache keys mean the same image data, so setting an image that shares data with the
    // current one costs no repaint.
    if (image.cacheKey() == clippingImage_.cacheKey() && image.isNull() == clippingImage_.isNull()) return;
    clippingImage_ = image;
    setNeedsDisplay();
}

void TLClippingCellView::setTavlo(bool tavlo) {
    if (tavlo == tavlo_) return;
    tavlo_ = tavlo;
    setNeedsDisplay();
}

void TLClippingCellView::setSelected(bool selected) {
    if (selected == selected_) return;
    selected_ = selected;
    setNeedsDisplay();
}

void TLClippingCellView::setFrame(const QRectF& frame) {
    frame_ = frame;
    setNeedsDisplay();
}

void TLClippingCellView::setNeedsDisplay() {
    // With no callback set, changes are only stored.
    if (needsDisplay_) needsDisplay_();
}

// Ages ------------------------------------------------------------------------

TLClippingCellView::Age TLClippingCellView::age(double a) {
    auto whole = [](double v) { return QString::number(static_cast<long long>(std::trunc(v))); };
    // NaN is the only value unequal to itself.
    if (!(a == a)) a = 0;  // NaN: as no date
    // For example, 90 seconds gives "1m" with the next tick in 60 seconds. 93600 seconds gives
    // "1d" with no next tick.
    if (a < 60) return {whole(a) + u's', 1.0};
    if (a < 3600) return {whole(a / 60) + u'm', 60.0};
    if (a < 86400) return {whole(a / 60 / 60) + u'h', 3600.0};
    if (a < 31536000) return {whole(a / 60 / 60 / 24) + u'd', std::nullopt};
    return {whole(a / 60 / 60 / 24 / 365) + u'y', std::nullopt};
}

void TLClippingCellView::tick() {
    // With no date the age is 0 and shows as "0s".
    double seconds = fields_.tavloDate ? foundation::Date::now().timeIntervalSince1970() - *fields_.tavloDate : 0;
    Age label = age(seconds);
    timeLabelText_ = label.text;
    nextTick_ = label.nextTick;
}

// Shortcut or icon --------------------------------------------------------------

QString TLClippingCellView::shortcutText(int64_t row) {
    // Only rows 0–29 have shortcuts. Row 13 gives the second group's label followed by 4. The last
    // row of each group (9, 19, 29) shows 0, since number 10 maps to the 0 key.
    if (row < 0 || row >= 30) return {};
    static const uint64_t groups[] = {kCommand, kOption, kControl};
    int64_t number = row % 10 + 1;
    return QString::fromStdString(desktop::modifierFlagsLabel(groups[row / 10])) +
           QString::number(number == 10 ? 0 : number);
}

QFont TLClippingCellView::systemFont(double pixelSize, int weight) {
    QFont font = QApplication::font();
    // The pixel size is truncated to whole pixels.
    font.setPixelSize(static_cast<int>(pixelSize));
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

QFont TLClippingCellView::shortcutFont(const QString& text, double width) {
    // Tries whole sizes downward while they stay above the minimum. If none fits the width, the
    // minimum size is used whatever the text's width.
    for (double size = kShortcutFontSize; size > kShortcutMinimumFontSize; --size) {
        QFont font = systemFont(size);
        if (QFontMetricsF(font).horizontalAdvance(text) <= width) return font;
    }
    return systemFont(kShortcutMinimumFontSize);
}

void TLClippingCellView::updateClippingIcon() {
    // A shortcut label shows only while flags_ is non-zero; otherwise drawRect falls back to the
    // kind icon.
    QString label = flags_ != 0 ? shortcutText(row_) : QString();
    if (label == shortcutLabelText_) return;
    shortcutLabelText_ = std::move(label);
    // A modifier going down or up changes no other state of the row.
    setNeedsDisplay();
}

// Geometry -----------------------------------------------------------------------

QRectF TLClippingCellView::integralRect(const QRectF& rect) {
    // An empty rect keeps its origin and gets zero size. Any other rect has its edges moved
    // outward to whole pixels: (0.5, 0.5, 10, 10) becomes (0, 0, 11, 11).
    if (rect.isEmpty()) return QRectF(rect.x(), rect.y(), 0, 0);
    double left = std::floor(rect.left()), top = std::floor(rect.top());
    return QRectF(left, top, std::ceil(rect.right()) - left, std::ceil(rect.bottom()) - top);
}

double TLClippingCellView::bottomLineHeight(const Fields& f) {
    // The first matching case wins. A named link without an image gives up a main-font line plus 5
    // for the title drawn above its body. The cases where drawSourceLine draws a line give a
    // small-font line plus 5, and every other case gives 0.
    if (!f.hasImage && !f.urlNameEmpty && !f.urlEmpty) return kMainFontSize + 5;
    if ((!f.textEmpty && !f.urlSourceEmpty) || (f.textEmpty && !f.urlEmpty && f.hasImage)) return kSmallFontSize + 5;
    return 0;
}

double TLClippingCellView::contentHeight(double cellHeight, const Fields& fields, bool showsListName) {
    double r = cellHeight - 2 * kCellInset;
    // A shown list badge takes the small font's size rounded up plus kListLine.
    if (showsListName && fields.hasList) r -= std::ceil(kSmallFontSize) + kListLine;
    return r - bottomLineHeight(fields);
}

// Picks the part of the image to show and where to draw it. A much taller image fills the area's
// width and is cropped to the area's shape. When the image is close to the area's size in the
// cropped direction (ratio above 0.75), the crop is scaled to fill the whole area. Otherwise the
// image is shown at 1:1, centred, and cropped only where it is larger than the area.
TLClippingCellView::ThumbnailFit TLClippingCellView::fitThumbnail(const QSizeF& image, const QRectF& area) {
    // In single precision on purpose: the fit's edges round as float arithmetic
    // rounds them, and doing it in double would move some of them by a pixel.
    const float iw = float(image.width()), ih = float(image.height());
    const float aw = float(area.width()), ah = float(area.height());
    const float ax = float(area.x()), ay = float(area.y());
    ThumbnailFit fit{QRectF(0, 0, iw, ih), area};
    // Any zero, negative or NaN side gives two empty rects, which drawMainImage treats as nothing
    // to draw.
    if (!(iw > 0 && ih > 0 && aw > 0 && ah > 0)) return {QRectF(), QRectF()};
    float sx = 0, sy = 0, sw = iw, sh = ih;
    float dx = ax, dy = ay, dw = aw, dh = ah;
    // For an image of 400×300 in a 200×100 area, 2 ≥ 1.33 and 300 > 100, and 400/200 = 2 > 0.75.
    // This gives sh = 200 and sy = 50, so source (0, 50, 400, 200) fills the whole area at half
    // scale.
    if (aw / ah >= iw / ih && ih > ah) {
        if (iw / aw > 0.75f) {
            sh = std::ceil(iw / aw * ah);
            sy = std::floor((ih - sh) * 0.5f);
        } else {
            dw = iw;
            dx = std::round((aw - iw) * 0.5f + ax);
            sh = std::ceil(ah);
            sy = std::floor((ih - sh) * 0.5f);
        }
    } else if (ih / ah > 0.75f) {
        // When the image is narrower than the area's shape, sw can exceed iw and sx go negative;
        // drawMainImage then draws only the part inside the image.
        sw = std::ceil(ih / ah * aw);
        sx = std::floor((iw - sw) * 0.5f);
    } else {
        // For an image of 100×50 in a 200×100 area at the origin, dh = 50, dy = 25, dw = 100 and
        // dx = 50: natural size, centred.
        dh = ih;
        dy = std::round((ah - ih) * 0.5f + ay);
        if (iw > aw) {
            sw = std::ceil(aw);
            sx = std::floor((iw - sw) * 0.5f);
        } else {
            dw = iw;
            dx = std::round((aw - iw) * 0.5f + ax);
        }
    }
    fit.source = QRectF(sx, sy, sw, sh);
    fit.destination = QRectF(dx, dy, dw, dh);
    return fit;
}

QRectF TLClippingCellView::badgeRect(double contentHeight, double bottomLine, const QSizeF& nameSize) {
    // The badge sits 5 below the content and the bottom line, 10 wider and 6 taller than the name,
    // with its edges rounded outward.
    return integralRect(QRectF(kLeftColumnWidth, contentHeight + kCellInset + bottomLine + 5, nameSize.width() + 10,
                               nameSize.height() + 6));
}

// Drawing ------------------------------------------------------------------------

void TLClippingCellView::drawRect(QPainter& painter, const QRectF&) {
    // The contents are drawn first; tick() and updateClippingIcon() then refresh the age and
    // shortcut texts used by the labels drawn just below.
    drawContentsInRect(painter, bounds(), tavlo_);
    tick();
    updateClippingIcon();
    painter.save();
    painter.setPen(white(0.5));
    painter.setFont(systemFont(kAgeFontSize));
    // The age label sits 35 from the top, under the shortcut label or the kind icon.
    painter.drawText(QRectF(0, 35, kLeftColumnWidth, 24), Qt::AlignHCenter | Qt::AlignTop, timeLabelText_);
    if (!shortcutLabelText_.isEmpty()) {
        painter.setPen(NSColorTavloColors::appTintColor());
        painter.setFont(shortcutFont(shortcutLabelText_, kLeftColumnWidth - 2));
        painter.drawText(QRectF(0, 10, kLeftColumnWidth, 24), Qt::AlignHCenter | Qt::AlignTop, shortcutLabelText_);
    } else {
        drawIcon(painter);
    }
    painter.restore();
}

void TLClippingCellView::drawIcon(QPainter& painter) {
    // Images are green and links blue. Text icons are translucent white in dark mode and
    // translucent black otherwise.
    QColor tint = kind_ == Kind::Image  ? NSColorTavloColors::tlLightGreenColor()
                  : kind_ == Kind::Link ? NSColorTavloColors::tlBlueColor()
                  : darkMode_           ? white(1.0, 0.75)
                                        : QColor::fromRgbF(0, 0, 0, 0.5);
    QImage icon = kindIcon(kind_, tint);
    if (icon.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(6, 8, 24, 24), icon);
}

void TLClippingCellView::drawContentsInRect(QPainter& painter, const QRectF&, bool tavlo) {
    const QRectF b = bounds();
    const double r = contentHeight(b.height(), fields_, showsListName_);
    const double bottomLine = bottomLineHeight(fields_);
    QRectF content(kLeftColumnWidth, kCellInset, b.width() - 54, r);
    painter.save();
    if (kind_ == Kind::Image) {
        content = QRectF(kLeftColumnWidth, kCellInset, b.width() - 46, r);
        drawMainImage(painter, content);
    } else if (!fields_.body.isEmpty() || !fields_.urlEmpty) {
        drawMainText(painter, content);
        // Moved down here as well as inside drawMainText, which shifts only its own copy, so the
        // source line sits under the shifted body.
        if (!fields_.urlEmpty && !fields_.urlNameEmpty) content.translate(0, kTitleAdvance);
    }
    // Restored before the source line and badge, so that the main text's clip does not cut them.
    painter.restore();
    drawSourceLine(painter, content);
    drawBadge(painter, r, bottomLine);
    // The corner mark is a 16-pixel triangle at the top-right edge, filled with the app tint.
    if (tavlo) {
        QPainterPath mark;
        mark.moveTo(b.right(), 1);
        mark.lineTo(b.right(), 17);
        mark.lineTo(b.right() - 16, 1);
        mark.closeSubpath();
        painter.fillPath(mark, NSColorTavloColors::appTintColor());
    }
}

void TLClippingCellView::drawMainText(QPainter& painter, QRectF content) {
    // Any clipping with a URL, even an empty one, draws its body in blue.
    QColor body = fields_.hasURL ? NSColorTavloColors::tlBlueColor() : darkMode_ ? white(1.0) : white(0.1);
    if (!fields_.urlEmpty && !fields_.urlNameEmpty) {
        QFont title = systemFont(kMainFontSize, QFont::Medium);
        // The title is elided to one line and clipped to an 18-high strip at the top of the
        // content.
        QRectF titleRect = integralRect(QRectF(kLeftColumnWidth, kCellInset, content.width(), kTitleHeight));
        painter.save();
        painter.setFont(title);
        painter.setPen(darkMode_ ? white(1.0) : white(0.1));
        painter.setClipRect(titleRect, Qt::IntersectClip);
        QString line = QFontMetricsF(title).elidedText(fields_.urlName, Qt::ElideRight, titleRect.width());
        painter.drawText(titleRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, line);
        painter.restore();
        content.translate(0, kTitleAdvance);
    }
    QRectF rect = integralRect(content);
    if (fields_.body.isEmpty() || rect.width() <= 0) return;
    QFont font = systemFont(kMainFontSize);
    // The layout is kept while the body text, box size and font stay the same, so repaints for
    // selection or age changes skip laying out the text.
    if (!bodyLayout_ || bodyLayout_->text != fields_.body || bodyLayout_->box != rect.size() ||
        bodyLayout_->font != font) {
        bodyLayout_ = std::make_unique<BodyLayout>();
        bodyLayout_->text = fields_.body;
        bodyLayout_->box = rect.size();
        bodyLayout_->font = font;
        bodyLayout_->wrapped.lay(fields_.body, font, rect.size());
    }
    painter.setPen(body);
    painter.setFont(font);
    painter.setClipRect(rect, Qt::IntersectClip);
    bodyLayout_->wrapped.draw(painter, rect.topLeft());
}

void TLClippingCellView::drawMainImage(QPainter& painter, const QRectF& area) {
    if (area.width() <= 0 || area.height() <= 0) return;
    QPainterPath plate;
    plate.addRoundedRect(area, 4, 4);
    painter.setRenderHint(QPainter::Antialiasing);
    // The plate shows the clipping's colour only while no image is loaded; behind an image it gets
    // the neutral fill.
    QColor fill = fields_.color && clippingImage_.isNull() ? colorFromValue(*fields_.color)
                  : darkMode_                              ? white(0.1, 0.5)
                                                           : white(0.95, 0.5);
    painter.fillPath(plate, fill);
    if (clippingImage_.isNull()) return;
    // Clipping to the rounded plate gives the thumbnail the plate's corners.
    painter.setClipPath(plate, Qt::IntersectClip);
    ThumbnailFit fit = fitThumbnail(clippingImage_.size(), area);
    if (fit.source.isEmpty() || fit.destination.isEmpty()) return;
    // A source reaching past the image (a band wider than it) leaves the
    // matching part of the destination empty.
    QRectF inside = fit.source.intersected(QRectF(QPointF(0, 0), QSizeF(clippingImage_.size())));
    if (inside.isEmpty()) return;
    double sx = fit.destination.width() / fit.source.width(), sy = fit.destination.height() / fit.source.height();
    QRectF destination(fit.destination.x() + (inside.x() - fit.source.x()) * sx,
                       fit.destination.y() + (inside.y() - fit.source.y()) * sy, inside.width() * sx,
                       inside.height() * sy);
    // The thumbnail's part is scaled once for its place and kept while both stay.
    QSize pixels = destination.size().toSize();
    if (pixels.isEmpty()) return;
    // The scaled copy is kept across repaints and rebuilt when the image data, its visible part or
    // the pixel size changes. toAlignedRect rounds the source outward to whole pixels before
    // scaling.
    if (scaled_.key != clippingImage_.cacheKey() || scaled_.source != inside || scaled_.image.size() != pixels) {
        scaled_.key = clippingImage_.cacheKey();
        scaled_.source = inside;
        scaled_.image =
            clippingImage_.copy(inside.toAlignedRect()).scaled(pixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // A selected row shows its thumbnail at 75% opacity.
    painter.setOpacity(selected_ ? 0.75 : 1.0);
    painter.drawImage(destination.topLeft(), scaled_.image);
}

void TLClippingCellView::drawSourceLine(QPainter& painter, const QRectF& content) {
    const auto& f = fields_;
    // This test matches bottomLineHeight's second case, which reserves the room this line takes.
    bool shows = (!f.textEmpty && !f.urlSourceEmpty) || (f.textEmpty && !f.urlEmpty && f.hasImage);
    if (!shows || f.sourceLine.isEmpty()) return;
    // The line starts 2.5 below the content box and is one small-font line plus 4 high. Wrapped
    // text past that is clipped or elided.
    QRectF rect(content.x(), content.bottom() + 2.5, content.width(), kSmallFontSize + 4);
    drawWrapped(painter, f.sourceLine, rect, systemFont(kSmallFontSize), white(0.5));
}

void TLClippingCellView::drawBadge(QPainter& painter, double contentHeight, double bottomLine) {
    if (!showsListName_ || !fields_.hasList) return;
    QFont font = systemFont(kSmallFontSize);
    QFontMetricsF metrics(font);
    // The name may use the row's width less 46, and its height is capped at 24.
    double room = bounds().width() - 46;
    QSizeF nameSize(0, 0);
    QString name;
    if (!fields_.listName.isEmpty() && room > 0) {
        name = metrics.elidedText(fields_.listName, Qt::ElideRight, room);
        nameSize = QSizeF(std::min(room, metrics.horizontalAdvance(name)), std::min(24.0, metrics.height()));
    }
    QRectF badge = badgeRect(contentHeight, bottomLine, nameSize);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath plate;
    plate.addRoundedRect(badge, 3, 3);
    // The plate is drawn even when the list has no name or no room, as an empty badge.
    painter.fillPath(plate, QColor::fromRgbF(0, 0, 0, darkMode_ ? 0.2 : 0.05));
    if (!name.isEmpty()) {
        painter.setFont(font);
        painter.setPen(white(0.5));
        painter.drawText(integralRect(QRectF(badge.topLeft() + QPointF(5, 3), badge.size())),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, name);
    }
    painter.restore();
}

// Renders only drawContentsInRect, with no corner mark, into a transparent image. The left
// column's age, shortcut and icon are therefore not drawn. When a badge shows, the image and its
// clip are kListBadgeDragCut shorter than the row.
QImage TLClippingCellView::dragImage() {
    QSizeF size = bounds().size();
    if (showsListName_ && fields_.hasList) size.setHeight(size.height() - kListBadgeDragCut);
    // Sizes round up to whole pixels, and a row with no area gives a null image.
    QSize pixels(static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height())));
    if (pixels.width() <= 0 || pixels.height() <= 0) return {};
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setClipRect(QRectF(QPointF(0, 0), size));
    drawContentsInRect(painter, bounds(), false);
    return image;
}
