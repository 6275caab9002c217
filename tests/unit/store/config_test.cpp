#include <gtest/gtest.h>

#include "store/config.h"

namespace voxlane {
namespace {

TEST(ConfigSerialize, DefaultsRoundTrip) {
  Config c = Config::defaults();
  auto back = Config::parse(c.serialize());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, c);
}

}  // namespace
}  // namespace voxlane
