/*
 * Builds the "invite" event, whose only predefined attribute is the method, added under the key
 * "method" when it is given.
 */
#include "sdk/tally/BBXTallyInviteEvent.h"

BBXTallyInviteEvent::BBXTallyInviteEvent(const std::optional<std::string>& inviteMethod,
                                         const std::optional<Dictionary>& customAttributes)
    : BBXTallyPredefinedEvent("invite", customAttributes) {
    addPredefinedString(inviteMethod, "method");
}
