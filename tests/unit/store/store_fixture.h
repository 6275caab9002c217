#pragma once
// The store and core tests' name for the shared data-folder fixture (tests/support), with the
// headers those tests use beside it.
#include <filesystem>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/paths.h"
#include "store/config.h"
#include "store/transcript_log.h"
#include "support/data_folder.h"

namespace voxlane::testing {
class StoreTest : public DataFolderTest {};
}  // namespace voxlane::testing
