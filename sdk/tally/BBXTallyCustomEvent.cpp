/*
 * Makes named custom events only through initWithName, which rejects a missing name and cuts a
 * long one before the private constructor stores it as "custom_type" metadata; description prints
 * only the custom attributes.
 */
#include "sdk/tally/BBXTallyCustomEvent.h"

#include "platform/foundation/Format.h"

using foundation::PlistValue;

BBXTallyCustomEvent::BBXTallyCustomEvent(std::string name, const std::optional<Dictionary>& customAttributes)
    : BBXTallyEvent(kCustomKey, Dictionary{{"custom_type", PlistValue(std::move(name))}}, customAttributes) {}

std::shared_ptr<BBXTallyCustomEvent>
BBXTallyCustomEvent::initWithName(const std::optional<std::string>& name,
                                  const std::optional<Dictionary>& customAttributes) {
    // No name gives null, not an event with an empty type.
    if (!name) return nullptr;
    // make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<BBXTallyCustomEvent>(new BBXTallyCustomEvent(truncateAttribute(*name), customAttributes));
}

std::string BBXTallyCustomEvent::description() const {
    return foundation::format("%@ { %@ }", "BBXTallyCustomEvent", PlistValue(customAttributes()).description());
}
