/*
 * Builds the "level_end" event from a level name, a score and a success flag, each added as a
 * predefined attribute only when present.
 */
#include "sdk/tally/BBXTallyLevelEndEvent.h"

BBXTallyLevelEndEvent::BBXTallyLevelEndEvent(const std::optional<std::string>& levelName,
                                             const std::optional<foundation::PlistValue>& score,
                                             std::optional<bool> success,
                                             const std::optional<Dictionary>& customAttributes)
    : BBXTallyPredefinedEvent("level_end", customAttributes) {
    addPredefinedString(levelName, "level_name");
    // A score that is not a number, such as the text "12", is dropped without a log.
    addPredefinedNumber(score, "score");
    // true becomes the text "true"; a missing flag adds nothing.
    addPredefinedString(serializeSuccess(success), "success");
}
