/*
 * Builds the missing-parameter message, and suspends a command: suspendExecution marks it
 * suspended and takes the deferred reply once, giving a do-nothing function when none was set.
 */
#include "ScriptCommand.h"

#include <utility>

namespace desktop {

std::string ScriptCommand::missingParameterMessage(const std::string& verb) {
    return "Parameter Error: A Parameter is expected for the verb '" + verb + "'.";
}

std::function<void()> ScriptCommand::suspendExecution() {
    suspended_ = true;
    std::function<void()> reply = std::exchange(deferredReply_, nullptr);
    if (!reply) return [] {};
    return reply;
}

}  // namespace desktop
