#include "TLCopyCommand.h"

#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/TLPasteboardManager.h"
#include "platform/foundation/NumberText.h"
#include "platform/store/Context.h"
#include "platform/store/Predicate.h"

void TLCopyCommand::performDefaultImplementation() {
    if (evaluatedArguments().empty()) {
        setScriptErrorNumber(kParameterError);
        setScriptErrorString(missingParameterMessage("copy"));
        return;
    }
    std::string name;
    if (!listNameArgument(name)) return;
    // A position is a whole number, given as one or as its digits: "1e3" or
    // "12abc" is no position, not the number its first digits make.
    auto argument = evaluatedArguments().find("");
    std::optional<int64_t> position;
    if (argument != evaluatedArguments().end()) {
        if (const std::string* text = argument->second.asString()) position = foundation::NumberText::integer(*text);
        else if (argument->second.type() == foundation::PlistValue::Type::Integer)
            position = argument->second.integerValue();
    }
    if (!position) {
        const std::string* text = argument == evaluatedArguments().end() ? nullptr : argument->second.asString();
        refuse(kParameterError, "Parameter Error: The position " + quotedForMessage(text ? *text : std::string()) +
                                    " is not a whole number.");
        return;
    }
    copyClippingAtIndex(*position, name);
}

void TLCopyCommand::copyClippingAtIndex(int64_t index, const std::string& fromList) {
    auto& context = *environment_.managedObjectContext;
    store::FetchRequest request(Clipping::kEntityName);
    std::string where = "in the history";
    if (!fromList.empty()) {
        auto list = listNamed(context, fromList);
        if (!list) return refuse(kCommandFailedError, "No list is named " + quotedForMessage(fromList) + ".");
        auto predicate = store::Predicate::withFormat("list == %@", list);
        if (!predicate) return refuse(kCommandFailedError, predicate.error().description());
        request.predicate = predicate.value();
        request.sortDescriptors = {{"index", true}};
        where = "in the list " + quotedForMessage(fromList);
    } else {
        request.sortDescriptors = {{"tavloDate", false}};
    }
    // The store's offset is signed and would read a negative one as none,
    // copying the first clipping: no position before the first exists.
    std::shared_ptr<Clipping> clipping;
    if (index >= 0) {
        request.fetchOffset = index;
        request.fetchLimit = 1;
        auto found = context.fetch(request);
        if (!found) return refuse(kCommandFailedError, found.error().description());
        if (!found.value().empty()) clipping = std::dynamic_pointer_cast<Clipping>(found.value().front());
    }
    if (!clipping)
        return refuse(kCommandFailedError,
                      "There is no clipping at position " + std::to_string(index) + " " + where + " (0 is the first).");
    // A row the store refuses to read is found, but its values are not: the
    // clipboard and the row stay as they are.
    if (!clipping->hasReadableRow())
        return refuse(kCommandFailedError,
                      "The clipping at position " + std::to_string(index) + " " + where +
                          " cannot be read: the store holds a damaged value in it, left as it is.");
    // The clipboard is written a moment later, once the clipping's items are
    // made off the main queue: the caller hears back only then, so what a
    // script does next (paste, or copy something of its own) finds the
    // clipping there and is never overwritten by it.
    environment_.pasteboardManager->copyClippingToGeneralPasteboard(clipping);
    environment_.pasteboardManager->afterPendingCopies(suspendExecution());
}
