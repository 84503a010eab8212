/*
 * Saves the general pasteboard's contents through the pasteboard manager: with no arguments into
 * the history, otherwise only for a nonempty "in" name, passing the list looked up by that name.
 */
#include "TLSaveClipboardCommand.h"

#include "kit/List.h"
#include "kit/TLPasteboardManager.h"

void TLSaveClipboardCommand::performDefaultImplementation() {
    auto& manager = *environment_.pasteboardManager;
    if (evaluatedArguments().empty()) {
        manager.saveContentsOfPasteboard(environment_.generalPasteboard, nullptr, true);
        return;
    }
    std::string name;
    if (!listNameArgument(name) || name.empty()) return;
    manager.saveContentsOfPasteboard(environment_.generalPasteboard,
                                     listNamed(*environment_.managedObjectContext, name), true);
}
