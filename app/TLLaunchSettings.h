#pragma once
// The settings start-up writes: the whole first-run table when the suite was
// never initialised, and later-added keys filled in at every launch. Main
// queue only.
#include <cstdint>
#include <optional>

#include "platform/foundation/PlistValue.h"
#include "platform/foundation/UserDefaults.h"

namespace TLLaunchSettings {

// The six copy templates a new installation starts with.
foundation::PlistValue::Array defaultCopyTemplates();

// Writes the first-run table, in its order, and synchronises.
void writeFirstRunSettings(foundation::UserDefaults& suite);

// A first run that finds a history on disk (the settings folder was removed,
// or its file could not be read and was moved aside): the history limit
// starts at no fewer than the clippings held and follows the history from
// then on (TLUserDefaultsClipboardSizeFollowsHistory) until a person chooses
// one, so nothing is deleted that no person chose to delete. Answers the
// limit when it was raised.
std::optional<int64_t> keepHistoryHeld(foundation::UserDefaults& suite, int64_t clippingsHeld);

// Fills in the keys a launch finds absent, converts the older default rule
// once (then removes it, so the user's later choice in the Rules pane stands),
// and synchronises what changed. hideKeyWasPresent: whether the hide-at-launch
// key was stored before this launch wrote anything.
void fillInSettings(foundation::UserDefaults& suite, bool hideKeyWasPresent);

}  // namespace TLLaunchSettings
