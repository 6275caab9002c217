#include <thread>

#include "store/config.h"
#include "store_fixture.h"

namespace voxlane {
namespace {

using ConfigThreads = testing::StoreTest;

// Setters of different fields running at once lose none of each other's changes, and loads that
// overlap them always see a whole file (never the defaults of a failed parse).
TEST_F(ConfigThreads, ConcurrentSettersLoseNoChangeAndLoadsSeeWholeFiles) {
  constexpr int kRounds = 40;
  Config::load();  // first-run text
  std::atomic<bool> done{false};
  std::thread steps([] {
    for (int i = 1; i <= kRounds; ++i) save_onboarding_step(static_cast<std::uint32_t>(i));
  });
  std::thread pills([] {
    for (int i = 1; i <= kRounds; ++i) save_pill_position(i, -i);
  });
  std::thread keys([] {
    for (int i = 1; i <= kRounds; ++i) ASSERT_TRUE(save_activation_key(i % 2 ? "f2" : "f1"));
  });
  std::thread reader([&] {
    while (!done) {
      const Config c = Config::load();
      ASSERT_FALSE(c.behavior.language.empty());
    }
  });
  steps.join();
  pills.join();
  keys.join();
  done = true;
  reader.join();

  const Config c = Config::load();
  EXPECT_EQ(c.behavior.onboarding_step, static_cast<std::uint32_t>(kRounds));
  EXPECT_EQ(c.behavior.pill_position_x, double(kRounds));
  EXPECT_EQ(c.behavior.pill_position_y, -double(kRounds));
  EXPECT_EQ(c.behavior.activation_key, "f1");
  EXPECT_TRUE(lines_with("error|").empty());
  EXPECT_EQ(files_in(config_path().parent_path()), std::vector<std::string>{"config.toml"});
}

// Many first loads at once write the first-run text once and never over a setter's file.
TEST_F(ConfigThreads, FirstRunIsWrittenOnceUnderTheSettingsLock) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) ts.emplace_back([] { Config::load(); });
  ts.emplace_back([] { save_mute_on_recording(false); });
  for (auto& t : ts) t.join();
  EXPECT_LE(lines_with("Created default config").size(), 1u);
  EXPECT_FALSE(Config::load().behavior.mute_on_recording);
}

}  // namespace
}  // namespace voxlane
