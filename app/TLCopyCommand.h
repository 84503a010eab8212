#pragma once
// Puts a clipping on the clipboard by its position: in the list "in" names by
// list position, else in the whole history newest first. A position that is
// not a whole number is a parameter error; a position outside the clippings,
// a clipping the store refuses to read (a damaged store), or a name no list
// has, copies nothing and is the command's error. The caller hears back once
// the clipboard holds the clipping.
#include <cstdint>
#include <string>

#include "TLScriptCommand.h"

class TLCopyCommand : public TLScriptCommand {
public:
    using TLScriptCommand::TLScriptCommand;
    void performDefaultImplementation() override;
    // An empty list name copies from the whole history. Sets the script
    // error when there is nothing to copy.
    void copyClippingAtIndex(int64_t index, const std::string& fromList);
};
