/*
 * Adapts an Executor to the shell's task runner; a null executor makes it answer false.
 */
#include "core/commands/table.h"

namespace voxlane::core {

shell::AsyncRunner executor_runner(std::shared_ptr<Executor> executor) {
  return [executor = std::move(executor)](std::function<void()> task) {
    return executor && executor->post(std::move(task));
  };
}

}  // namespace voxlane::core
