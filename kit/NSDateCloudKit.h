#pragma once
// Free functions on the server-corrected clock, grouped under the name the rest of the code calls them by.
// The server-corrected clock: dates written on different computers compare on
// the sync server's clock. Any thread.

#include "platform/foundation/Date.h"

namespace NSDateCloudKit {

// Now plus the settings suite's "TLUserDefaultsServerTimeOffset" seconds (0 when unset).
foundation::Date currentServerDate();

}  // namespace NSDateCloudKit
