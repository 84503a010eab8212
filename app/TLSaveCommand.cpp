#include "TLSaveCommand.h"

#include "kit/Clipping.h"
#include "kit/List.h"
#include "kit/NSDateCloudKit.h"
#include "kit/TLPasteboardManager.h"
#include "platform/desktop/Pasteboard.h"
#include "platform/foundation/URL.h"
#include "platform/store/Context.h"

void TLSaveCommand::performDefaultImplementation() {
    if (evaluatedArguments().empty()) {
        setScriptErrorNumber(kParameterError);
        setScriptErrorString(missingParameterMessage("save"));
        return;
    }
    std::string name;
    if (!listNameArgument(name)) return;
    const std::string* text = stringArgument("");
    // What capture would never take from the clipboard, a script cannot save either.
    const size_t limit = desktop::ReadLimits().maxRepresentationBytes;
    if (text && text->size() > limit)
        return refuse(kParameterError, "Parameter Error: A text to save has at most " + std::to_string(limit >> 20) +
                                           " MiB; this one has " + std::to_string(text->size()) + " bytes.");
    saveClippingForString(text ? *text : std::string(), name);
}

void TLSaveCommand::saveClippingForString(const std::string& string, const std::string& inList) {
    auto context = environment_.managedObjectContext;
    auto manager = environment_.pasteboardManager;
    foundation::Result<void> saved;
    context->performBlockAndWait([&] {
        // A failed save takes back this command's changes only.
        const auto pending = context->pendingObjects();
        auto clipping = std::static_pointer_cast<Clipping>(context->insertNewObject(Clipping::kEntityName));
        if (!clipping) {
            saved = foundation::Error("TLScriptCommand", kCommandFailedError, "The history has no store");
            return;
        }
        const foundation::Date now = NSDateCloudKit::currentServerDate();
        clipping->setClippingID(Clipping::makeClippingID());
        clipping->setDeviceName(std::string(Clipping::kDesktopDeviceName));
        clipping->setAddDate(now);
        clipping->setTavloDate(now);
        if (foundation::URL::isWebAddress(string)) {
            clipping->setUrl(string);
            clipping->setText(std::nullopt);
        } else {
            clipping->setText(string);
            clipping->setUrl(std::nullopt);
            clipping->setImage(std::nullopt);
        }
        std::shared_ptr<List> madeList;
        if (!inList.empty()) {
            auto list = listNamed(*context, inList);
            if (!list) {
                list = madeList = std::static_pointer_cast<List>(context->insertNewObject(List::kEntityName));
                list->setListID(List::makeListID());
                list->setName(inList);
                list->setSync(true);
                list->setModifiedDate(now);
            }
            clipping->setList(list);
        }
        clipping->setSync(true);
        clipping->setModifiedDate(now);
        saved = context->save();
        if (!saved) {
            context->rollbackExcept(pending);
            return;
        }
        // The caller hears of the save once it reached the file: the parent's
        // queue is serial, so this runs after the write the save started.
        if (auto parent = context->parentContext())
            parent->performBlockAndWait([&] {
                if (parent->hasChanges()) saved = parent->save();
            });
        if (!saved) {
            // The caller was told it failed, so nothing of it may be written
            // later: a failed write keeps every change in the parent for its
            // next write, and a script that tries again would get it twice.
            // Deleted and saved here, the clipping (and the list made for it)
            // vanish from the parent's pending inserts and from the history,
            // and the account hears of the deletion if it was already sent.
            context->deleteObject(clipping);
            if (madeList) context->deleteObject(madeList);
            (void)context->save();
            return;
        }
        manager->copyClippingToGeneralPasteboard(clipping);
        manager->fetchPageTitleForClipping(clipping);
    });
    if (!saved) return refuse(kCommandFailedError, "The clipping could not be saved: " + saved.error().description());
    // As for a copy: the clipboard is written a moment later, and a script's
    // next step must not meet it before, nor be overwritten by it after.
    manager->afterPendingCopies(suspendExecution());
}
