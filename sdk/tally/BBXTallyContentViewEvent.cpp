/*
 * Builds the "content_view" event: the base constructor records its key, its type and the filtered
 * custom attributes, then each content field that is given becomes a predefined attribute.
 */
#include "sdk/tally/BBXTallyContentViewEvent.h"

BBXTallyContentViewEvent::BBXTallyContentViewEvent(const std::optional<std::string>& contentName,
                                                   const std::optional<std::string>& contentType,
                                                   const std::optional<std::string>& contentId,
                                                   const std::optional<Dictionary>& customAttributes)
    : BBXTallyPredefinedEvent("content_view", customAttributes) {
    // A missing argument adds no key at all, not an empty string, so the attribute count stays
    // lower.
    addPredefinedString(contentName, "content_name");
    addPredefinedString(contentType, "content_type");
    addPredefinedString(contentId, "content_id");
}
