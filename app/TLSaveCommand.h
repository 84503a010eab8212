#pragma once
// Saves a text, or a link when it has a scheme and a host, as a new clipping
// (into the list "in" names, made when no list has that name), then puts it on
// the clipboard. The call answers once the clipping reached the store's file
// and the clipboard, with the save's error when it did not reach the file (the
// clipping is then not kept); a text past capture's size limit or a list name
// past the commands' is refused.
#include <string>

#include "TLScriptCommand.h"

class TLSaveCommand : public TLScriptCommand {
public:
    using TLScriptCommand::TLScriptCommand;
    void performDefaultImplementation() override;
    // An empty list name saves into the history.
    void saveClippingForString(const std::string& string, const std::string& inList);
};
