/*
 * Implements the shared base of predefined events: the constructor fixes key and type metadata,
 * and the add helpers filter and convert subclass arguments before routing them all into
 * addAttribute on predefinedAttributes_. The serialize helpers turn flags, prices and counts into
 * plist values a subclass then adds. Subclass constructors call these in order, which sets the
 * attribute order.
 */
#include "sdk/tally/BBXTallyPredefinedEvent.h"

#include <cmath>

#include "platform/foundation/Format.h"

using foundation::PlistValue;

BBXTallyPredefinedEvent::BBXTallyPredefinedEvent(const std::string& predefinedEventType,
                                                 const std::optional<Dictionary>& customAttributes)
    : BBXTallyEvent(kPredefinedKey, Dictionary{{"predefined_type", PlistValue(predefinedEventType)}},
                    customAttributes) {}

// Goes through addAttribute, so the count cap, type check and text truncation all apply, but
// against predefinedAttributes_, which has its own cap apart from the custom attributes.
void BBXTallyPredefinedEvent::addPredefinedAttribute(const PlistValue* value, const std::string& key) {
    addAttribute(value, &key, predefinedAttributes_);
}

void BBXTallyPredefinedEvent::addPredefinedNumber(const std::optional<PlistValue>& value, const std::string& key) {
    // serializeNSNumberAsInteger and serializePriceToMicros hand back none on failure, which this
    // test also skips.
    if (value && value->isNumber()) addPredefinedAttribute(&*value, key);
}

void BBXTallyPredefinedEvent::addPredefinedString(const std::optional<PlistValue>& value, const std::string& key) {
    if (!value) return;
    // Text is added as it is; otherwise a value with a string form is converted, and a value with
    // none adds nothing.
    if (value->asString()) {
        addPredefinedAttribute(&*value, key);
    } else if (auto text = value->stringValue()) {
        // The local only has to last through the call, since addAttribute stores a truncated copy.
        PlistValue string(std::move(*text));
        addPredefinedAttribute(&string, key);
    }
}

void BBXTallyPredefinedEvent::addPredefinedString(const std::optional<std::string>& value, const std::string& key) {
    if (!value) return;
    PlistValue string(*value);
    addPredefinedAttribute(&string, key);
}

std::optional<PlistValue> BBXTallyPredefinedEvent::serializeSuccess(std::optional<bool> success) {
    if (!success) return std::nullopt;
    // Sent as text, not as a plist Boolean.
    return PlistValue(*success ? "true" : "false");
}

std::optional<PlistValue> BBXTallyPredefinedEvent::serializePriceToMicros(const std::optional<tally::Decimal>& price) {
    if (!price) return std::nullopt;
    // Shifts the exponent only, so no rounding: 1.99 is (199, -2), becomes (199, 4), and
    // numberValue gives the integer 1990000.
    auto micros = price->multipliedByPowerOf10(6);
    // An exponent beyond kMaxExponent after the shift gives none, so no price attribute is added.
    if (!micros) return std::nullopt;
    return micros->numberValue();
}

std::optional<PlistValue> BBXTallyPredefinedEvent::serializeNSNumberAsInteger(const std::optional<PlistValue>& number) {
    if (!number || !number->isNumber()) return std::nullopt;
    // A Real is kept out of this path so its fraction goes through the range check and trunc
    // below.
    if (auto integer = number->asInteger(); integer && number->type() != PlistValue::Type::Real)
        return PlistValue(*integer);
    // A Boolean counts as 1 or 0.
    if (auto flag = number->asBoolean()) return PlistValue(int64_t{*flag ? 1 : 0});
    double real = *number->asReal();
    // -2^63 is exact as a double; 2^63 is the first value past the range.
    if (!std::isfinite(real) || real < -9223372036854775808.0 || real >= 9223372036854775808.0) return std::nullopt;
    // trunc drops toward zero: 4.9 gives 4 and -4.9 gives -4.
    return PlistValue(static_cast<int64_t>(std::trunc(real)));
}

std::string BBXTallyPredefinedEvent::description() const {
    // className is virtual, so each subclass prints its own name here.
    return foundation::format("%@ { %@ customAttributes=%@}", className(),
                              PlistValue(predefinedAttributes()).description(),
                              PlistValue(customAttributes()).description());
}
