/*
 * Gives Pasteboard's defaults: type and data questions answered by reading items() in full, no-op
 * observer and primary-loan hooks for back-ends without them, and helpers for seeding counts and
 * spotting private content.
 */
#include "platform/desktop/Pasteboard.h"

#include <cmath>

#include "platform/foundation/Date.h"
#include "platform/foundation/TypeIdentifier.h"

namespace desktop {

Pasteboard::~Pasteboard() = default;

std::vector<std::string> Pasteboard::types() {
    std::vector<std::string> out;
    for (const PasteboardItem& item : items()) {
        for (const auto& r : item.representations()) {
            bool seen = false;
            // Types are compared with TypeIdentifier::equal rather than as strings, so types it
            // counts as equal appear once, under the first one's name.
            for (const auto& type : out) seen = seen || foundation::TypeIdentifier::equal(type, r.type);
            if (!seen) out.push_back(r.type);
        }
    }
    return out;
}

bool Pasteboard::isMarkedPrivate(const std::vector<PasteboardItem>& items) {
    for (const PasteboardItem& item : items) {
        if (item.hasType(foundation::kConcealedType) || item.hasType(foundation::kTransientType)) return true;
    }
    return false;
}

size_t Pasteboard::itemCount() { return items().size(); }

void Pasteboard::setChangeObserver(std::function<void()>) {}

bool Pasteboard::lendToPrimarySelection(uint32_t) { return false; }

void Pasteboard::endPrimaryLoanAfter(std::chrono::milliseconds) {}

bool Pasteboard::containsType(const std::string& type) {
    for (const PasteboardItem& item : items()) {
        if (item.hasType(type)) return true;
    }
    return false;
}

std::optional<foundation::Data> Pasteboard::dataForType(const std::string& type) {
    for (const PasteboardItem& item : items()) {
        if (const foundation::Data* data = item.data(type)) return *data;
    }
    return std::nullopt;
}

int64_t Pasteboard::seedChangeCount() {
    // Microseconds since 1970, floored: a clock reading of 1.5 seconds gives 1500000.
    return static_cast<int64_t>(std::floor(foundation::Date::now().timeIntervalSince1970() * 1e6));
}

}  // namespace desktop
