/*
 * Builds an Error's two text forms: the message a person reads, taken from the
 * "NSLocalizedDescription" detail or made from domain and code, and the log line listing the other
 * details.
 */
#include "Error.h"

namespace foundation {

std::string Error::localizedDescription() const {
    auto it = userInfo.find("NSLocalizedDescription");
    if (it != userInfo.end()) return it->second;
    return "The operation couldn't be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string Error::description() const {
    std::string out =
        "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription() + "\"";
    for (const auto& [key, value] : userInfo) {
        // Skipped because the description already appears, quoted, right after Code=.
        if (key == "NSLocalizedDescription") continue;
        out += " " + key + "=" + value;
    }
    return out;
}

}  // namespace foundation
