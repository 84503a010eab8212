/*
 * Builds the "sign_up" event: success is added first, as text, then the method, each only when
 * given.
 */
#include "sdk/tally/BBXTallySignUpEvent.h"

BBXTallySignUpEvent::BBXTallySignUpEvent(const std::optional<std::string>& signupMethod, std::optional<bool> success,
                                         const std::optional<Dictionary>& customAttributes)
    : BBXTallyPredefinedEvent("sign_up", customAttributes) {
    addPredefinedString(serializeSuccess(success), "success");
    addPredefinedString(signupMethod, "method");
}
