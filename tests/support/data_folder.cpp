/*
 * Points the process-wide base path at a temporary folder that is made first and removed last, so
 * the path is cleared before its folder goes.
 */
#include "support/data_folder.h"

#include <cstdlib>

#include "common/paths.h"
#include "store/config.h"
#include "store/transcript_log.h"

namespace voxlane::testing {

void DataFolderTest::SetUp() {
  dir_ = std::make_unique<TempDir>("data");
  base_ = dir_->path();
  paths::set_base_for_tests(base_);
  // LANGUAGE, LC_ALL and LC_MESSAGES outrank LANG, so one left by the calling shell would decide
  // the language.
  for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) ::unsetenv(v);
  ::setenv("LANG", "de_DE.UTF-8", 1);
  set_uses_altgr_provider(nullptr);
  transcript_log::set_email_provider(nullptr);
  reset_config_once_flags_for_tests();
  log_ = std::make_unique<LogCapture>();
}

void DataFolderTest::TearDown() {
  log_.reset();
  paths::set_base_for_tests(std::nullopt);
  transcript_log::set_email_provider(nullptr);
  set_uses_altgr_provider(nullptr);
  dir_.reset();
}

}  // namespace voxlane::testing
