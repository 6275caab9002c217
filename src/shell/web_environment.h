#pragma once
// The environment the web processes start with.

namespace voxlane::shell {

// How the web processes render: read by them from the environment they are started with; a value
// of the user's stays. Set before the toolkit and the web context start, and before any thread
// runs: the program's entry calls it first, and the shell again for those that build it directly.
void set_rendering_environment();

}  // namespace voxlane::shell
