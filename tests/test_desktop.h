#pragma once
// Tests that need the X server or the sound server of the test desktop (scripts/test-env). Outside
// it they are skipped; inside it (VOXLANE_TEST_DESKTOP set) a missing server is a broken desktop,
// and the test fails instead of passing unseen.
#include <gtest/gtest.h>

#include <cstdlib>

namespace voxlane::testing {
inline bool in_test_desktop() {
  const char* v = std::getenv("VOXLANE_TEST_DESKTOP");
  return v && *v;
}
}  // namespace voxlane::testing

// In a test body or SetUp: ends the test unless `available`; `what` names the missing server.
#define VOXLANE_REQUIRE_SERVER(available, what)                                                     \
  do {                                                                                              \
    if (!(available)) {                                                                             \
      if (::voxlane::testing::in_test_desktop()) FAIL() << "no " << what << " in the test desktop"; \
      GTEST_SKIP() << "no " << what << " (run under scripts/test-env)";                             \
    }                                                                                               \
  } while (false)
