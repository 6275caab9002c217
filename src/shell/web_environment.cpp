#include "shell/web_environment.h"

#include <glib.h>

namespace voxlane::shell {

void set_rendering_environment() {
  // The compositor of a transparent page rasterises its tiles on the CPU instead of through GL,
  // which without a GPU driver is a software renderer: half the CPU while the pill records, the
  // same pixels.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  // Where GL is the software rasteriser, it splits each frame of a window as small as the pill over
  // a thread per core; handing the frame out and back costs more than drawing it in the thread that
  // asks, and every one of those threads keeps its own buffers.
  g_setenv("LP_NUM_THREADS", "0", FALSE);
}

}  // namespace voxlane::shell
