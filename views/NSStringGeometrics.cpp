/*
 * Measures plain text by turning it into an attributed string with one format range over the whole
 * text and handing that to NSAttributedStringGeometrics::sizeForWidth. The height and width
 * variants fix one side and pass kUnbounded for the other. The font variants first wrap the font
 * in a character format.
 */
#include "NSStringGeometrics.h"

#include <string>

#include "NSAttributedStringGeometrics.h"
#include "platform/foundation/SystemLog.h"

namespace NSStringGeometrics {

namespace {

using NSAttributedStringGeometrics::AttributedString;
using NSAttributedStringGeometrics::kUnbounded;

// An empty text gets no format range at all, because a range of length zero would cover nothing.
AttributedString attributed(const QString& text, const QTextCharFormat& attributes) {
    AttributedString result{text, {}};
    if (!text.isEmpty())
        result.attributes.append(QTextLayout::FormatRange{0, static_cast<int>(text.size()), attributes});
    return result;
}

// The log line names the operation that got no font, and the caller then returns an empty size or
// 0 instead of measuring.
bool checkFont(const QFont* font, const char* operation) {
    if (font) return true;
    foundation::systemLog(std::string("[NSString ") + operation + "]: Internal Error 561-3810: Nil font");
    return false;
}

QTextCharFormat withFont(const QFont& font) {
    QTextCharFormat format;
    format.setFont(font);
    return format;
}

}  // namespace

QSizeF sizeForWidth(const QString& text, float width, float height, const QTextCharFormat& attributes) {
    return NSAttributedStringGeometrics::sizeForWidth(attributed(text, attributes), width, height);
}

// The width is fixed and the height is left unbounded, so the measured height is the wrapped
// text's full height, narrowed to float.
float heightForWidth(const QString& text, float width, const QTextCharFormat& attributes) {
    return static_cast<float>(sizeForWidth(text, width, kUnbounded, attributes).height());
}

float widthForHeight(const QString& text, float height, const QTextCharFormat& attributes) {
    return static_cast<float>(sizeForWidth(text, kUnbounded, height, attributes).width());
}

QSizeF sizeForWidth(const QString& text, float width, float height, const QFont* font) {
    if (!checkFont(font, "sizeForWidth:height:font:")) return {};
    return sizeForWidth(text, width, height, withFont(*font));
}

float heightForWidth(const QString& text, float width, const QFont* font) {
    if (!checkFont(font, "heightForWidth:font:")) return 0;
    return heightForWidth(text, width, withFont(*font));
}

float widthForHeight(const QString& text, float height, const QFont* font) {
    if (!checkFont(font, "widthForHeight:font:")) return 0;
    return widthForHeight(text, height, withFont(*font));
}

}  // namespace NSStringGeometrics
