#pragma once
// The settings the kit reads and writes (the application group's suite, shared
// with the launcher and the other processes of the program), and the test the
// kit applies to an optional text field.

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/UserDefaults.h"

inline std::shared_ptr<foundation::UserDefaults> TLSettings() { return foundation::UserDefaults::applicationGroup(); }

// Writes the suite's file on a serial queue without holding the caller, by
// one write per file queued at a time: it writes whatever was set until it
// starts. The file is written whole (a megabyte with the panel's row heights
// at 10,000 clippings), and a write queued for every capture or every upload
// request piled up under a burst of saves, each holding a worker while it
// waited for the one before and keeping the program busy long after.
void TLSynchronizeSettingsSoon(const std::shared_ptr<foundation::UserDefaults>& suite);

// A text that is there and holds something.
inline bool TLNonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }
inline bool TLNonEmpty(const std::shared_ptr<const std::string>& text) { return text && !text->empty(); }
