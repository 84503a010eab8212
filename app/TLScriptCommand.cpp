/*
 * Gives the subclasses their shared helpers: a case-insensitive list lookup, string-argument
 * access, a list-name length check that sets the script error through refuse, and quoting for
 * messages. Lengths are counted in UTF-8 characters, not bytes. scriptingDefinition binds each bus
 * command name to a factory that builds the command when it is called.
 */
#include "TLScriptCommand.h"

#include <algorithm>

#include "TLCopyCommand.h"
#include "TLSaveClipboardCommand.h"
#include "TLSaveCommand.h"
#include "kit/List.h"
#include "kit/TLDatabaseManager.h"
#include "kit/TLMacPasteboard.h"
#include "kit/TLPasteboardManager.h"
#include "platform/store/Context.h"
#include "platform/store/Predicate.h"

std::shared_ptr<List> TLScriptCommand::listNamed(store::Context& context, const std::string& name) {
    // ==[c] compares ignoring case, and the name fills %@ as a value, so it is never read as
    // predicate syntax; a predicate that cannot be built gives null.
    auto predicate = store::Predicate::withFormat("name ==[c] %@", name);
    if (!predicate) return nullptr;
    store::FetchRequest request(List::kEntityName);
    request.predicate = predicate.value();
    // One match is enough, and the limit keeps the fetch from loading every list with that name.
    request.fetchLimit = 1;
    auto found = context.fetch(request);
    if (!found || found.value().empty()) return nullptr;
    // A fetched object that is not a List gives null.
    return std::dynamic_pointer_cast<List>(found.value().front());
}

const std::string* TLScriptCommand::stringArgument(const std::string& key) const {
    auto it = evaluatedArguments().find(key);
    return it == evaluatedArguments().end() ? nullptr : it->second.asString();
}

namespace {
// Characters of UTF-8 text: every byte that does not continue a sequence.
size_t characterCount(const std::string& text) {
    // A byte of the form 10xxxxxx continues a sequence: "é" is 0xC3 0xA9 and only 0xC3 is counted,
    // so "café" is 4 characters in 5 bytes.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}
}  // namespace

bool TLScriptCommand::listNameArgument(std::string& name) {
    const std::string* given = stringArgument("in");
    name = given ? *given : std::string();
    if (characterCount(name) <= kMaxListNameCharacters) return true;
    refuse(kParameterError, "Parameter Error: A list name has at most " + std::to_string(kMaxListNameCharacters) +
                                " characters; this one has " + std::to_string(characterCount(name)) + ".");
    return false;
}

void TLScriptCommand::refuse(int number, const std::string& message) {
    setScriptErrorNumber(number);
    setScriptErrorString(message);
}

std::string TLScriptCommand::quotedForMessage(const std::string& value) {
    constexpr size_t kShown = 40;
    if (characterCount(value) <= kShown) return "\"" + value + "\"";
    size_t end = 0, shown = 0;
    for (; end < value.size(); ++end) {
        // Continuation bytes are always taken, so the cut never splits a character; the loop stops
        // on the lead byte of character 41, so with 45 ASCII characters end is 40.
        if ((value[end] & 0xC0) == 0x80) continue;
        if (shown == kShown) break;
        ++shown;
    }
    return "\"" + value.substr(0, end) + "...\"";
}

desktop::ScriptingDefinition TLScriptCommand::scriptingDefinition(std::function<Environment()> environment) {
    // The default reads the shared managers each time a command is made, not once here.
    if (!environment)
        environment = [] {
            return Environment{TLDatabaseManager::sharedManager()->managedObjectContext(),
                               TLPasteboardManager::sharedManager(), TLMacPasteboard::generalPasteboard()};
        };
    using Type = desktop::ScriptCommandDefinition::Type;
    const desktop::ScriptCommandDefinition::Parameter in{"in", Type::Text, false, "the name of a list"};
    return {
        {"SaveClipboard",
         "save clipboard",
         {in},
         [environment] { return std::make_unique<TLSaveClipboardCommand>(environment()); }},
        {"Save",
         "save",
         {{"", Type::Text, true, "the text to save"}, in},
         [environment] { return std::make_unique<TLSaveCommand>(environment()); }},
        {"Copy",
         "copy",
         {{"", Type::Integer, true, "the position of the clipping"}, in},
         [environment] { return std::make_unique<TLCopyCommand>(environment()); }},
    };
}
