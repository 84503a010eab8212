#pragma once
// The modifier masks of a shortcut under the short names the tests use.

#include <cstdint>

#include "hotkeys/HKShortcut.h"

namespace hotkeytest {

inline constexpr uint64_t kShift = HKShortcut::kShiftKeyMask;
inline constexpr uint64_t kControl = HKShortcut::kControlKeyMask;
inline constexpr uint64_t kOption = HKShortcut::kAlternateKeyMask;
inline constexpr uint64_t kCommand = HKShortcut::kCommandKeyMask;

}  // namespace hotkeytest
