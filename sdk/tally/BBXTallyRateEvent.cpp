/*
 * Builds the "rating" event from a numeric rating and three content fields, each added as a
 * predefined attribute only when usable.
 */
#include "sdk/tally/BBXTallyRateEvent.h"

BBXTallyRateEvent::BBXTallyRateEvent(const std::optional<foundation::PlistValue>& rating,
                                     const std::optional<std::string>& contentName,
                                     const std::optional<std::string>& contentType,
                                     const std::optional<std::string>& contentId,
                                     const std::optional<Dictionary>& customAttributes)
    : BBXTallyPredefinedEvent("rating", customAttributes) {
    // The rating is cut to a whole number first, so 4.7 is sent as 4; a non-number, NaN or value
    // beyond 64 bits adds no "rating".
    addPredefinedNumber(serializeNSNumberAsInteger(rating), "rating");
    addPredefinedString(contentName, "content_name");
    addPredefinedString(contentType, "content_type");
    addPredefinedString(contentId, "content_id");
}
