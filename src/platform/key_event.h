#pragma once

namespace voxlane::platform {

// What the key monitor reports: the whole activation combination is held (ComboDown) or no longer
// held (ComboUp), Escape was pressed (auto-repeat sends it again), or left Alt was pressed while
// the combination uses right Alt (WrongAlt).
enum class KeyMonitorEvent { ComboDown, ComboUp, Escape, WrongAlt };

}  // namespace voxlane::platform
