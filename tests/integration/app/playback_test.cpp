// The dashboard's microphone test in the real program: the clip it records from the virtual
// microphone plays back through the program's own web view and reaches the speakers.
#include <cstdint>
#include <cstdlib>

#include "program_driver.h"

namespace voxlane::testing {
namespace {

// The loudest sample of a raw recording (signed 16-bit, little-endian).
int peak_of(const fs::path& raw) {
  const std::string bytes = slurp(raw);
  int peak = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto v =
        static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) | static_cast<std::uint8_t>(bytes[i + 1]) << 8);
    peak = std::max(peak, std::abs(static_cast<int>(v)));
  }
  return peak;
}

TEST(Playback, TheTestButtonsClipReachesTheSpeakers) {
  Program app({.keep_dashboard = true, .env = {}});
  const fs::path base = app.env().base;
  const fs::path tone = base / "tone.wav", heard = base / "speakers.raw";
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 1 -b 16 '" + tone.string() + "' synth 2.5 sine 440 vol 0.5").c_str()), 0);
  ASSERT_EQ(
      std::system("pactl set-default-sink speakers && pactl set-default-source mic && "
                  "pactl set-sink-mute micfeed 0 && pactl set-source-mute mic 0 && pactl set-sink-mute speakers 0"),
      0);
  ASSERT_TRUE(app.start()) << app.proc().err();

  // What reaches the speakers from now on.
  Proc speakers(
      "/usr/bin/parecord",
      {"--device=speakers.monitor", "--raw", "--format=s16le", "--rate=44100", "--channels=1", heard.string()}, {},
      base / "parecord.out", base / "parecord.err");
  ASSERT_TRUE(wait_until([&] { return fs::exists(heard); }, 10000));

  // The Test button, right of the device list in the first row of the Settings page the dashboard
  // opens at (820 x 608, the layout of the test desktop's fonts).
  const std::string ids = command_output("xdotool search --onlyvisible --name '^voxlane$'");
  std::string dashboard;
  std::istringstream in(ids);
  for (std::string id; std::getline(in, id);)
    if (command_output("xdotool getwindowgeometry " + id).find("Geometry: 820x608") != std::string::npos)
      dashboard = id;
  ASSERT_FALSE(dashboard.empty()) << ids;
  ASSERT_EQ(std::system(
                ("xdotool windowactivate --sync " + dashboard + " mousemove --window " + dashboard + " 759 107 click 1")
                    .c_str()),
            0);
  // The microphone hears a tone for most of the 3 s the test records.
  ASSERT_EQ(std::system(("paplay -d micfeed '" + tone.string() + "'").c_str()), 0);
  ASSERT_TRUE(app.proc().wait_logged("Mic capture: ", 1, 20000)) << "the Test button was not pressed\n"
                                                                 << app.proc().err();
  EXPECT_TRUE(wait_until([&] { return peak_of(heard) > 3000; }, 20000))
      << "the speakers stayed silent (peak " << peak_of(heard) << ")\n"
      << app.proc().err();
  ::kill(speakers.pid(), SIGTERM);
  (void)speakers.wait_exit(5000);
  EXPECT_TRUE(app.quit());
}

}  // namespace
}  // namespace voxlane::testing
