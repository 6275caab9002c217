/*
 * Checks how settings are read from config.toml and saved back. A load creates the file on a first
 * run; on an existing file it migrates old values in memory and leaves the text alone. A setter
 * writes the whole record and keeps an unreadable file aside before it does. Log lines are part of
 * what is checked, and some of them appear once per run, so tests that load repeatedly reset those
 * flags or count on them. The last tests work on plain functions, among them the one that sets the
 * server address inside a settings text.
 */
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "store/config.h"
#include "store/settings_address.h"
#include "store_fixture.h"
#include "support/child.h"

namespace voxlane {
namespace {

using testing::StoreTest;
namespace fs = std::filesystem;

// Adds the settings path and a way to put any text there. store goes past the setters on purpose,
// so it can also write files that they would never produce.
class ConfigTest : public StoreTest {
 protected:
  fs::path file() const { return config_path(); }
  void store(const std::string& text) { write_text(file(), text); }
};

// A record with every key the setters write, in the order and number format they use. The setter
// tests derive each expected file from it by changing single lines, so a change of the written
// format has to be made here as well. It has 13 lines, a number that a later test relies on.
const std::string kFull =
    "[api]\n"
    "server_url = \"https://example.test\"\n"
    "model = \"mai-transcribe-2\"\n"
    "\n"
    "[behavior]\n"
    "language = \"fr\"\n"
    "input_device = \"USB Mic\"\n"
    "mute_on_recording = false\n"
    "onboarding_completed = true\n"
    "onboarding_step = 3\n"
    "pill_position_x = 960.0\n"
    "pill_position_y = 12.5\n"
    "activation_key = \"right-control+fn\"\n";

TEST_F(ConfigTest, FirstRunWritesOnlyTheLanguageThenTheFirstSetterWritesTheWholeRecord) {
  const Config c = Config::load();
  // Only the language is stored. The server address and the activation key stay out of the file,
  // so their defaults are still worked out at each load until a setter writes them.
  EXPECT_EQ(read_text(file()), "[api]\n\n[behavior]\nlanguage = \"de\"\n");
  EXPECT_EQ(mode_of(file()), 0600u);
  // The folder is closed to others as well, not just the file.
  EXPECT_EQ(mode_of(file().parent_path()), 0700u);
  EXPECT_EQ(lines_with("Created default config at " + file().string()).size(), 1u);
  EXPECT_EQ(c, Config::defaults());
  EXPECT_EQ(c.behavior.language, "de");
  EXPECT_EQ(c.behavior.activation_key, "right-alt");

  // The default key follows the layout at the moment of the first save.
  set_uses_altgr_provider([] { return true; });
  save_mute_on_recording(false);
  // The first setter writes defaults for all that has a value. The model, the input device and the
  // pill position are unset and get no line.
  EXPECT_EQ(read_text(file()),
            "[api]\n"
            "server_url = \"" +
                default_server_url() +
                "\"\n"
                "\n"
                "[behavior]\n"
                "language = \"de\"\n"
                "mute_on_recording = false\n"
                "onboarding_completed = false\n"
                "onboarding_step = 0\n"
                "activation_key = \"right-control\"\n");
  EXPECT_EQ(lines_with("info|voxlane_lib::config|Saved mute_on_recording: false").size(), 1u);
  // Any other name here would be a temporary file that the write left behind.
  EXPECT_EQ(files_in(file().parent_path()), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigTest, FirstRunLanguageFallsBackToEnglish) {
  ::setenv("LANG", "C.UTF-8", 1);
  // "C" names no language, so there is nothing to take from the environment.
  EXPECT_EQ(Config::load().behavior.language, "en");
  EXPECT_EQ(read_text(file()), "[api]\n\n[behavior]\nlanguage = \"en\"\n");
}

TEST_F(ConfigTest, NoFirstRunWhenTheFileCannotBeExamined) {
  // The data folder's parent is a regular file: the settings path cannot be looked at (ENOTDIR),
  // which is not "not found", so nothing is created and the defaults come from a read error.
  write_text(base_ / "config", "not a folder");
  const Config c = Config::load();
  EXPECT_EQ(c, Config::defaults());
  // The load must not clear the obstacle away to make room for its folder.
  EXPECT_EQ(read_text(base_ / "config"), "not a folder");
  EXPECT_EQ(lines_with("Created default config").size(), 0u);
  EXPECT_EQ(lines_with("error|voxlane_lib::config|Config read error: ").size(), 1u);
}

TEST_F(ConfigTest, MigrationsAndTheirLogLines) {
  struct Case {
    std::string behavior;  // lines of [behavior]
    std::string api;       // lines of [api]
    std::function<void(const Config&)> check;
    std::vector<std::string> lines;  // expected log lines (level|message), in order
  };
  // The language is migrated only from the exact word "auto"; "Auto" stays as it is. An old
  // ui_language wins over language and is then emptied, with no line when both already agree. The
  // two older model names become mai-transcribe-2, and any other name, even one that differs just
  // in case or by a space, gives way to the server's default. A lone left-control is recognised
  // with spaces around it, while a combination that contains it is kept.
  const std::vector<Case> cases = {
      {"language = \"auto\"\n",
       "",
       [](const Config& c) { EXPECT_EQ(c.behavior.language, "de"); },
       {"info|voxlane_lib::config|Migrated language from 'auto' to 'de'"}},
      {"language = \"Auto\"\n", "", [](const Config& c) { EXPECT_EQ(c.behavior.language, "Auto"); }, {}},
      {"language = \"en\"\nui_language = \"de\"\n",
       "",
       [](const Config& c) {
         EXPECT_EQ(c.behavior.language, "de");
         EXPECT_EQ(c.behavior.ui_language, "");
       },
       {"info|voxlane_lib::config|Migrated language from 'en' to ui_language 'de'"}},
      {"language = \"auto\"\nui_language = \"de\"\n",
       "",
       [](const Config& c) { EXPECT_EQ(c.behavior.language, "de"); },
       {"info|voxlane_lib::config|Migrated language from 'auto' to 'de'"}},
      {"language = \"fr\"\nui_language = \"fr\"\n",
       "",
       [](const Config& c) { EXPECT_EQ(c.behavior.language, "fr"); },
       {}},
      {"",
       "model = \"mai-transcribe-1.5\"\n",
       [](const Config& c) { EXPECT_EQ(c.api.model, "mai-transcribe-2"); },
       {"info|voxlane_lib::config|Sanitised stt model 'mai-transcribe-1.5' -> 'mai-transcribe-2'"}},
      {"",
       "model = \"mai-transcribe\"\n",
       [](const Config& c) { EXPECT_EQ(c.api.model, "mai-transcribe-2"); },
       {"info|voxlane_lib::config|Sanitised stt model 'mai-transcribe' -> 'mai-transcribe-2'"}},
      {"",
       "model = \"MAI-TRANSCRIBE-2\"\n",
       [](const Config& c) { EXPECT_EQ(c.api.model, ""); },
       {"info|voxlane_lib::config|Sanitised stt model 'MAI-TRANSCRIBE-2' -> '(server default)'"}},
      {"",
       "model = \" mai-transcribe-2\"\n",
       [](const Config& c) { EXPECT_EQ(c.api.model, ""); },
       {"info|voxlane_lib::config|Sanitised stt model ' mai-transcribe-2' -> '(server default)'"}},
      {"", "model = \"mai-transcribe-2\"\n", [](const Config& c) { EXPECT_EQ(c.api.model, "mai-transcribe-2"); }, {}},
      {"activation_key = \" left-control \"\n",
       "",
       [](const Config& c) { EXPECT_EQ(c.behavior.activation_key, "right-alt"); },
       {"warning|voxlane_lib::config|Migrated activation_key from ' left-control ' to 'right-alt': Ctrl on its own "
        "re-triggers voxlane on every paste"}},
      {"activation_key = \"left-control+left-shift\"\n",
       "",
       [](const Config& c) { EXPECT_EQ(c.behavior.activation_key, "left-control+left-shift"); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behavior + c.api);
    // The lines about the model and the activation key are written once per run. Without the
    // reset, only the first row of each kind would see its line.
    reset_config_once_flags_for_tests();
    store("[api]\n" + c.api + "\n[behavior]\n" + c.behavior);
    // Cleared after the file is written, so only the lines of the load below are counted.
    log::clear_captured();
    c.check(Config::load());
    std::vector<std::string> got;
    // Keeps just the lines about changed values, in their order; the line that names the loaded
    // file is checked separately.
    for (auto& l : log::captured())
      if (l.find("Migrated") != std::string::npos || l.find("Sanitised") != std::string::npos) got.push_back(l);
    // An exact comparison, so a row without expected lines also proves that nothing was reported.
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(lines_with("Config loaded from " + file().string()).size(), 1u);
  }
}

TEST_F(ConfigTest, ModelAndCtrlMigrationLinesAreWrittenOncePerRun) {
  // Three old values in one file: two whose lines appear once per run and one whose line appears
  // at each load.
  store("[api]\nmodel = \"other\"\n\n[behavior]\nactivation_key = \"left-control\"\nlanguage = \"auto\"\n");
  // The file keeps its old values, so every load has to migrate them again. The results must be
  // right each time, even when the line is no longer written.
  for (int i = 0; i < 3; ++i) {
    const Config c = Config::load();
    EXPECT_EQ(c.api.model, "");
    EXPECT_EQ(c.behavior.activation_key, "right-alt");
  }
  EXPECT_EQ(lines_with("Sanitised stt model").size(), 1u);
  EXPECT_EQ(lines_with("Migrated activation_key").size(), 1u);
  EXPECT_EQ(lines_with("Migrated language from 'auto'").size(), 3u);  // not a once-per-run line
  // Nothing is written back by a load.
  EXPECT_NE(read_text(file()).find("left-control"), std::string::npos);
}

TEST_F(ConfigTest, ReaderRules) {
  struct Case {
    std::string text;
    std::function<void(const Config&)> check;
  };
  // These texts are all accepted. A whole number is good enough for a position, one coordinate may
  // be given without the other, 4294967295 is the largest step that fits 32 bits, and keys or
  // tables the program does not know are passed over.
  const std::vector<Case> cases = {
      {"[behavior]\npill_position_x = 960\n",
       [](const Config& c) {
         EXPECT_EQ(c.behavior.pill_position_x, 960.0);
         // The missing coordinate stays unset; it is not filled with a zero.
         EXPECT_FALSE(c.behavior.pill_position_y.has_value());
       }},
      {"[behavior]\npill_position_y = -3.25\n",
       [](const Config& c) {
         EXPECT_FALSE(c.behavior.pill_position_x.has_value());
         EXPECT_EQ(c.behavior.pill_position_y, -3.25);
       }},
      {"[behavior]\ninput_device = \"\"\n",
       [](const Config& c) { EXPECT_EQ(c.behavior.input_device, std::optional<std::string>("")); }},
      {"[behavior]\nonboarding_step = 4294967295\n",
       [](const Config& c) { EXPECT_EQ(c.behavior.onboarding_step, 4294967295u); }},
      {"top = 1\n[api]\nextra = [1, 2]\n[behavior]\nlanguage = \"it\"\nsomething = { a = 1 }\n[other]\nx = 1\n",
       [](const Config& c) { EXPECT_EQ(c.behavior.language, "it"); }},
      // A table given as an array of its values in field order; missing trailing values default.
      {"api = [\"https://a.test\"]\nbehavior = [\"pl\", \"\", \"Mic\", false]\n",
       [](const Config& c) {
         // The values go to the fields by position: the third one of behavior is the input device
         // and the fourth is mute_on_recording. activation_key lies beyond the end of the array
         // and so takes its default.
         EXPECT_EQ(c.api.server_url, "https://a.test");
         EXPECT_EQ(c.api.model, "");
         EXPECT_EQ(c.behavior.language, "pl");
         EXPECT_EQ(c.behavior.input_device, std::optional<std::string>("Mic"));
         EXPECT_FALSE(c.behavior.mute_on_recording);
         EXPECT_EQ(c.behavior.activation_key, "right-alt");
       }},
      {"", [](const Config& c) { EXPECT_EQ(c, Config::defaults()); }},
      // An "@" past the host is read alike by both.
      {"[api]\nserver_url = \"https://a.test/@team\"\n",
       [](const Config& c) { EXPECT_EQ(c.api.server_url, "https://a.test/@team"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    store(c.text);
    log::clear_captured();
    c.check(Config::load());
    // A load that fell back to defaults would log an error, so this also shows that the values
    // came from the file.
    EXPECT_EQ(lines_with("error|").size(), 0u);
  }
}

TEST_F(ConfigTest, OneBadValueGivesDefaultsAndTheBrokenFileSurvivesTheNextSetter) {
  // One wrong value discards the whole file: the valid language = "fr" next to it is not kept. A
  // step of 4294967296 is one more than 32 bits hold, and -1 is refused for the same type. Other
  // rows break TOML itself, with a key or a table given twice or a header that is not closed. The
  // last ones hold addresses that different readers would take apart differently.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[behavior]\nmute_on_recording = \"no\"\nlanguage = \"fr\"\n", "expected a boolean"},
      {"[behavior]\nonboarding_step = -1\nlanguage = \"fr\"\n", "expected u32"},
      {"[behavior]\nonboarding_step = 4294967296\nlanguage = \"fr\"\n", "expected u32"},
      {"[behavior]\nlanguage = 7\n", "expected a string"},
      {"[behavior]\npill_position_x = \"1\"\n", "expected f64"},
      {"api = 5\n[behavior]\nlanguage = \"fr\"\n", "expected struct ApiConfig"},
      {"behavior = true\n", "expected struct BehaviorConfig"},
      {"[behavior]\nlanguage = \"fr\"\nlanguage = \"it\"\n", ""},
      {"[behavior]\n[behavior]\n", ""},
      {"[behavior\n", ""},
      {"[behavior]\nonboarding_step = 99999999999999999999\n", ""},
      // An address a browser would read as another host than the requests reach.
      {"[api]\nserver_url = 'http://evil.example\\@127.0.0.1:8080'\n",
       "invalid value: \"http://evil.example\\\\@127.0.0.1:8080\" holds a backslash, which a browser reads as \"/\"; "
       "write the server's address plainly for key `api.server_url`"},
      {"[api]\nserver_url = 'http://user@127.0.0.1:8080'\n", "a user name before an \"@\""},
      {"[api]\nserver_url = \"http://127.0.0.1:8080\\t\"\n", "a space or control character"},
  };
  int n = 0;
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    // Starts each row with an empty folder, so the three names counted below belong to this row
    // alone.
    fs::remove_all(file().parent_path());
    store(text);
    log::clear_captured();
    EXPECT_EQ(Config::load(), Config::defaults());
    const auto errors = lines_with("error|voxlane_lib::config|Config parse error: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(reason), std::string::npos) << errors[0];
    EXPECT_EQ(read_text(file()), text);  // a load never touches it

    // Each row saves another number, so the value read back later must come from this save.
    save_onboarding_step(static_cast<std::uint32_t>(++n));
    const auto names = files_in(file().parent_path());
    // Three files are expected: the new settings, the broken text under another name, and a mark
    // that the settings were made from defaults. The fixed positions rest on the names being in
    // sorted order.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "config.toml");
    // rfind with position 0 asks whether the name starts with this text; what follows it differs
    // from one save to the next.
    EXPECT_EQ(names[1].rfind("config.toml.broken-", 0), 0u) << names[1];
    // The kept copy must hold the user's text unchanged, because the settings file itself has been
    // replaced.
    EXPECT_EQ(read_text(file().parent_path() / names[1]), text);
    EXPECT_EQ(names[2], "config.toml.from-defaults");
    EXPECT_EQ(lines_with("warning|voxlane_lib::config|Kept the unreadable settings file as ").size(), 1u);
    Config want = Config::defaults();
    // All but the saved step are defaults, so nothing of the broken file was carried over.
    want.behavior.onboarding_step = static_cast<std::uint32_t>(n);
    EXPECT_EQ(Config::load(), want);
    // The defaults written in its place are not the user's settings, also after the next save.
    EXPECT_FALSE(Config::load_as_written());
    // A second save now reads a valid file. It must still not take the defaults in it for the
    // user's own settings.
    save_mute_on_recording(false);
    EXPECT_FALSE(Config::load_as_written());
  }
  // The user's own edit (in place, or a file put there) makes it theirs again, even with the
  // built-in server kept; so does the next save after it.
  for (bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "edited in place" : "replaced");
    // One more line break is the smallest edit: the settings stay equal, and only the file
    // differs.
    const std::string text = read_text(file()) + "\n";
    if (in_place) {
      // Appending keeps the same file, whereas the other branch removes it and creates a new one
      // with the same text. Both have to count as the user's edit.
      std::ofstream(file(), std::ios::app) << "\n";
    } else {
      fs::remove(file());
      store(text);
    }
    ASSERT_TRUE(Config::load_as_written());
    EXPECT_EQ(Config::load_as_written()->api.server_url, default_server_url());
    // This save writes over the user's edit, and the settings must still count as theirs
    // afterwards.
    save_onboarding_step(1);
    EXPECT_TRUE(Config::load_as_written());
    // The mark's name sorts behind those of the broken copies, so with a broken copy in last place
    // the mark cannot be there.
    EXPECT_EQ(files_in(file().parent_path()).back().rfind("config.toml.broken-", 0), 0u) << "the mark is gone";
    // Broken and saved again for the next round.
    store("[behavior]\nlanguage = 5\n");
    save_onboarding_step(2);
    EXPECT_FALSE(Config::load_as_written());
  }
}

TEST_F(ConfigTest, InvalidUtf8IsAReadError) {
  // The byte 0xFF cannot occur in UTF-8, so the text is refused before it is parsed, and the line
  // says read error and not parse error.
  store("[behavior]\nlanguage = \"\xff\"\n");
  EXPECT_EQ(Config::load(), Config::defaults());
  EXPECT_EQ(lines_with("error|voxlane_lib::config|Config read error: ").size(), 1u);
}

// A check that repeats while it waits logs each outcome of the settings' load when it meets it, and
// not again while it stays; its first load of a run, and every plain load, always log.
TEST_F(ConfigTest, ARepeatingLoadLogsOnlyAChangedOutcome) {
  // One object for all steps, because it remembers the last outcome that it logged.
  RepeatingConfigLoad checker;
  struct Step {
    const char* name;
    std::optional<std::string> text;  // written before the load; nullopt: unchanged
    bool repeat;
    const char* line;  // the new line, or nullptr for none
  };
  // Each step builds on the one before, so their order matters. "broken otherwise" logs again
  // because the error itself is a different one, and "a new run of the check" logs although
  // nothing has changed, since repeat is false.
  const Step steps[] = {
      {"first", kFull, false, "info|voxlane_lib::config|Config loaded from "},
      {"same", std::nullopt, true, nullptr},
      {"same again", std::nullopt, true, nullptr},
      {"a new run of the check", std::nullopt, false, "Config loaded from "},
      {"edited", "[behavior]\nlanguage = \"ja\"\n", true, "Config loaded from "},
      {"edited, same", std::nullopt, true, nullptr},
      {"broken", "[behavior\n", true, "error|voxlane_lib::config|Config parse error: "},
      {"still broken", std::nullopt, true, nullptr},
      {"broken otherwise", "[api]\nserver_url = 5\n", true, "Config parse error: "},
      {"mended", kFull, true, "Config loaded from "},
      {"mended, same", std::nullopt, true, nullptr},
  };
  for (const auto& s : steps) {
    if (s.text) store(*s.text);
    // The count before the load is also the index of the line that it may add.
    const auto before = log::captured().size();
    const Config got = checker.load(s.repeat);
    // Copied before the plain load below, which logs a line of its own each time and would spoil
    // the count.
    const auto lines = log::captured();
    EXPECT_EQ(got, Config::load()) << s.name << ": the same settings as a plain load";
    if (!s.line) {
      // No line at all may be added, not just none about the configuration.
      EXPECT_EQ(lines.size(), before) << s.name;
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1) << s.name;
    EXPECT_NE(lines[before].find(s.line), std::string::npos) << s.name << ": " << lines[before];
  }
}

// The dashboard's 2 s check on a file that needs migrations: the first load says what it migrated,
// the repeats that find the same file say nothing, a new run of the check says it again.
TEST_F(ConfigTest, ARepeatingLoadDoesNotLogTheSameMigrationsAgain) {
  // Gives two lines per load: "auto" first becomes "de", and then ui_language turns "de" into
  // "ja". With ui_language "de" there would be only the first, as in the table of migrations
  // above.
  store("[behavior]\nlanguage = \"auto\"\nui_language = \"ja\"\n");
  RepeatingConfigLoad checker;
  auto migrations = [&] { return lines_with("Migrated language").size(); };
  EXPECT_EQ(checker.load(false).behavior.language, "ja");
  EXPECT_EQ(migrations(), 2u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(checker.load(true).behavior.language, "ja");
  EXPECT_EQ(migrations(), 2u) << "a repeat that found the same file";
  EXPECT_EQ(checker.load(false).behavior.language, "ja");
  // The two lines of the first run and two more from this one; the three repeats in between added
  // none.
  EXPECT_EQ(migrations(), 4u);
}

TEST_F(ConfigTest, SerialisedFileAfterEachSetter) {
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string want;  // the whole file after the setter, starting from kFull
    std::string line;  // its success line
  };
  // Puts by in place of the first occurrence of line. The line has to be in the text: if it is
  // not, find returns npos and replace throws, so a mistyped row cannot quietly compare against an
  // unchanged file.
  auto with = [](std::string from, const std::string& line, const std::string& by) {
    const auto at = from.find(line);
    return from.replace(at, line.size(), by);
  };
  // Clearing a value removes its line and does not leave an empty one. The position 100 is stored
  // as 100.0 but logged as 100. Completing the onboarding sets the step back to 0, while setting
  // it to false keeps the step. The activation key is stored with its spaces as received. Each
  // setter leaves all other lines alone, which the comparison of whole files shows.
  const std::vector<Case> cases = {
      {"language", [] { save_language("pt"); }, with(kFull, "language = \"fr\"\n", "language = \"pt\"\n"),
       "Saved language: pt"},
      {"stt model empty", [] { save_stt_model(""); }, with(kFull, "model = \"mai-transcribe-2\"\n", ""),
       "Saved stt model: (default)"},
      {"stt model unknown", [] { save_stt_model("whisper"); },
       with(kFull, "model = \"mai-transcribe-2\"\n", "model = \"whisper\"\n"), "Saved stt model: whisper"},
      {"input device none", [] { save_input_device(std::nullopt); }, with(kFull, "input_device = \"USB Mic\"\n", ""),
       "Saved input_device: None"},
      {"input device quoted", [] { save_input_device("Mic \"A\"\\B"); },
       with(kFull, "input_device = \"USB Mic\"\n", "input_device = \"Mic \\\"A\\\"\\\\B\"\n"),
       "Saved input_device: Some(\"Mic \\\"A\\\"\\\\B\")"},
      {"pill position", [] { save_pill_position(100, -0.5); },
       with(with(kFull, "pill_position_x = 960.0\n", "pill_position_x = 100.0\n"), "pill_position_y = 12.5\n",
            "pill_position_y = -0.5\n"),
       "Saved pill_position: (100, -0.5)"},
      {"pill reset", [] { reset_pill_position(); },
       with(with(kFull, "pill_position_x = 960.0\n", ""), "pill_position_y = 12.5\n", ""),
       "Reset pill_position to default"},
      {"step", [] { save_onboarding_step(4294967295u); },
       with(kFull, "onboarding_step = 3\n", "onboarding_step = 4294967295\n"), "Saved onboarding_step: 4294967295"},
      {"mute", [] { save_mute_on_recording(true); },
       with(kFull, "mute_on_recording = false\n", "mute_on_recording = true\n"), "Saved mute_on_recording: true"},
      {"completed false keeps step", [] { save_onboarding_completed(false); },
       with(kFull, "onboarding_completed = true\n", "onboarding_completed = false\n"),
       "Saved onboarding_completed: false"},
      {"completed true resets step", [] { save_onboarding_completed(true); },
       with(kFull, "onboarding_step = 3\n", "onboarding_step = 0\n"), "Saved onboarding_completed: true"},
      {"key", [] { ASSERT_TRUE(save_activation_key(" right-alt + left-shift ")); },
       with(kFull, "activation_key = \"right-control+fn\"\n", "activation_key = \" right-alt + left-shift \"\n"),
       "Saved activation_key:  right-alt + left-shift "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from the same record, so its expected text does not depend on the rows
    // before.
    store(kFull);
    log::clear_captured();
    c.run();
    EXPECT_EQ(read_text(file()), c.want);
    EXPECT_EQ(lines_with("info|voxlane_lib::config|" + c.line).size(), 1u);
    EXPECT_EQ(mode_of(file()), 0600u);
  }
}

TEST_F(ConfigTest, WrittenValuesCannotAddKeysAndReadBackEqual) {
  store(kFull);
  // Unescaped, the quote would end the string, and the lines after it would be read as another
  // model and another table. The tab, the control characters and the backslash at the end each
  // need escaping of their own.
  const std::string hostile = "x\"\nmodel = \"evil\"\n[api]\t\x01\x7f\\";
  save_language(hostile);
  save_input_device(hostile);
  // A very large number and one without an exact binary form. Both must be written with enough
  // digits to read back as the same double.
  save_pill_position(1e300, 0.1);
  const Config c = Config::load();
  EXPECT_EQ(c.behavior.language, hostile);
  EXPECT_EQ(c.behavior.input_device, hostile);
  // The model from kFull is still there, so nothing inside the text was read as a key.
  EXPECT_EQ(c.api.model, "mai-transcribe-2");
  EXPECT_EQ(c.behavior.pill_position_x, 1e300);
  EXPECT_EQ(c.behavior.pill_position_y, 0.1);
  const std::string text = read_text(file());
  // As many line breaks as kFull has: those inside the values were written as escapes.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13);
}

TEST_F(ConfigTest, SaveActivationKeyAcceptsAndRefuses) {
  struct Case {
    std::string key;
    std::string error;  // empty: accepted and stored as received
  };
  // A key is made of parts joined by "+", each trimmed and then matched exactly, in lower case.
  // Modifiers, capslock and f1 to f20 count; f0, f01 and f21 do not, nor do letters or space, and
  // an empty part spoils the whole key. A "|" in the key appears as "/" in the error, because "|"
  // already separates the error's name from its value. A lone left-control has an error of its
  // own, yet it is accepted together with f13.
  const std::vector<Case> cases = {
      {"", "err:error.activation_key_invalid|"},
      {"   ", "err:error.activation_key_invalid|   "},
      {"right-alt+", "err:error.activation_key_invalid|right-alt+"},
      {"+fn", "err:error.activation_key_invalid|+fn"},
      {"fn++f1", "err:error.activation_key_invalid|fn++f1"},
      {"Right-Alt", "err:error.activation_key_invalid|Right-Alt"},
      {"f21", "err:error.activation_key_invalid|f21"},
      {"f0", "err:error.activation_key_invalid|f0"},
      {"f01", "err:error.activation_key_invalid|f01"},
      {"right-alt+a", "err:error.activation_key_invalid|right-alt+a"},
      {"space", "err:error.activation_key_invalid|space"},
      {"fn|x", "err:error.activation_key_invalid|fn/x"},
      {"left-control", "err:error.activation_key_ctrl_only|left-control"},
      {" left-control ", "err:error.activation_key_ctrl_only| left-control "},
      {"f20", ""},
      {"f1", ""},
      {"capslock", ""},
      {"right-alt + left-shift", ""},
      {"fn", "err:error.activation_key_invalid|fn"},  // no X key delivers Fn
      {"left-control+fn", "err:error.activation_key_invalid|left-control+fn"},
      {"left-control+f13", ""},
      {"left-option+right-command+left-meta", ""},
      // Unicode white space is trimmed like ASCII white space, around the key and each part.
      {"right-alt\u00A0", ""},
      {"\u3000left-control", "err:error.activation_key_ctrl_only|\u3000left-control"},
      {"left-shift\u2003+\u205Fright-alt", ""},
      {"\u200Bright-alt", "err:error.activation_key_invalid|\u200Bright-alt"},  // zero width: no space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.key + "]");
    store(kFull);
    log::clear_captured();
    const auto r = save_activation_key(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value());
      // Compared with the text as it was given: trimming serves only the check and does not change
      // what is stored.
      EXPECT_EQ(Config::load().behavior.activation_key, c.key);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      // A refused key must not cause a write at all, not even of the same settings.
      EXPECT_EQ(read_text(file()), kFull);
      // The two errors have log lines of their own, so the expected reason is chosen from the
      // error's name.
      const bool ctrl = c.error.find("ctrl_only") != std::string::npos;
      EXPECT_EQ(lines_with("warning|voxlane_lib::config|Rejected activation_key '" + c.key +
                           (ctrl ? "': Ctrl on its own" : "': contains a non-modifier/non-function key"))
                    .size(),
                1u);
    }
  }
}

TEST_F(ConfigTest, FailedWriteKeepsThePreviousStateAndLeavesNoTemporaryFile) {
  // The settings path is taken by a folder: the rename onto it fails.
  fs::create_directories(file());
  // Content inside the folder shows afterwards that the failed save did not clear it away.
  write_text(file() / "inside", "keep");
  log::clear_captured();
  const auto r = save_activation_key("f1");
  ASSERT_FALSE(r.has_value());
  // This setter answers with a bare error name, while save_language below adds the reason after a
  // "|".
  EXPECT_EQ(r.error(), "err:error.activation_key_save_failed");
  EXPECT_EQ(lines_with("error|voxlane_lib::config|Config write error: ").size(), 1u);
  // The success line belongs after the write, so a failed save must not have logged it.
  EXPECT_EQ(lines_with("Saved activation_key").size(), 0u);
  const auto lang = save_language("fr");
  ASSERT_FALSE(lang.has_value());
  EXPECT_TRUE(lang.error().starts_with("err:error.settings_save_failed|")) << lang.error();
  EXPECT_EQ(lines_with("Saved language").size(), 0u);
  // The temporary copy was written before the failing rename, so the setter has to remove it on
  // this path too.
  EXPECT_EQ(files_in(file().parent_path()), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(read_text(file() / "inside"), "keep");
}

// Ill-formed UTF-8 in a value (a device name as the sound server reports it) must not make the
// written file unreadable.
TEST_F(ConfigTest, InvalidUtf8InAValueIsReplacedWhenWritten) {
  // Holds three faults: 0xFF and 0xFE, which cannot occur in UTF-8, and 0xC3, which begins a
  // two-byte character that never ends. Each becomes one U+FFFD, so the value read back below has
  // three of them.
  save_input_device(std::string("\xFF\xFEUSB mic \xC3"));
  // This setter has to read what the first one wrote. If that text were unreadable, the device
  // name would be lost and a broken copy would lie beside the file.
  save_language("fr");
  const Config c = Config::load();
  EXPECT_EQ(c.behavior.input_device, "\uFFFD\uFFFDUSB mic \uFFFD");
  EXPECT_EQ(c.behavior.language, "fr");
  EXPECT_EQ(files_in(file().parent_path()), std::vector<std::string>{"config.toml"});
  EXPECT_TRUE(lines_with("error|").empty());
}

// A FIFO at the settings path is neither waited on nor replaced.
TEST_F(ConfigTest, SomethingOtherThanAFileAtTheSettingsPathIsRefused) {
  fs::create_directories(file().parent_path());
  // Opening a FIFO to read normally waits for a writer, so a load that did not look at the file's
  // type first would hang here.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_EQ(Config::load().behavior.language, "de");
  EXPECT_EQ(lines_with("error|voxlane_lib::config|Config read error: not a regular file").size(), 1u);
  // A save that puts a new file in place by renaming would replace the FIFO without noticing, so
  // the type has to be checked before the write.
  EXPECT_FALSE(save_activation_key("f1").has_value());
  EXPECT_EQ(
      lines_with("error|voxlane_lib::config|Config write error: " + file().string() + " is not a regular file").size(),
      1u);
  EXPECT_TRUE(fs::is_fifo(file()));
  EXPECT_EQ(files_in(file().parent_path()), std::vector<std::string>{"config.toml"});
}

// Settings copies of writes killed half-way (other processes) go at the next save.
TEST_F(ConfigTest, StaleTemporaryCopiesAreRemovedByTheNextSave) {
  // The names of temporary copies carry the id of the process that wrote them. With the id of a
  // process that has ended, nobody is left to finish or remove these two.
  const std::string other = std::to_string(voxlane::testing::ended_pid());
  for (const auto& n : {"config.toml.tmp-" + other + "-1765000000000000000", "config.toml.tmp-" + other + "-1"})
    write_text(file().parent_path() / n, "[behavior]\n");
  write_text(file(), "");
  save_language("fr");
  EXPECT_EQ(files_in(file().parent_path()), std::vector<std::string>{"config.toml"});
}

TEST(ConfigPure, SanitizeSttModel) {
  // Names are compared exactly: a capital letter or a space at the end makes a known name unknown.
  // Both older names lead to the current one.
  const std::vector<std::pair<std::string, std::string>> cases = {{"mai-transcribe-2", "mai-transcribe-2"},
                                                                  {"mai-transcribe", "mai-transcribe-2"},
                                                                  {"mai-transcribe-1.5", "mai-transcribe-2"},
                                                                  {"", ""},
                                                                  {"Mai-Transcribe", ""},
                                                                  {"mai-transcribe-2 ", ""},
                                                                  {"gpt", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_stt_model(in), want) << in;
}

TEST(ConfigPure, DefaultServerUrlIsAnHttpsOrigin) {
  const std::string url = default_server_url();
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_EQ(url.find('/', 8), std::string::npos);
}

// The address set where it stands, whatever the spelling of the table and its key: only the value
// (or one key, or one table) is new, and the rest of the file is kept byte for byte.
TEST(ConfigPure, ServerUrlIsReadAndSetInEverySpelling) {
  // The new value with its quotes, as it must stand in the text. It is always a basic string,
  // whichever quoting the old value had.
  const std::string u = "\"http://127.0.0.1:9\"";
  struct Case {
    std::string text;
    std::optional<std::string> given;
    std::string after;
  };
  // The spellings cover plain, quoted and dotted keys, inline tables, literal and multi-line
  // strings, the array form and a byte order mark. The letters é before a value matter because
  // they take two bytes each: a position counted in characters would cut the text in the wrong
  // place. A new line takes over the line breaks already in use, so a file with \r\n stays
  // uniform.
  const std::vector<Case> cases = {
      {"[api]\nserver_url = \"https://a.test\"\n", "https://a.test", "[api]\nserver_url = " + u + "\n"},
      {"[ api ]  # mine\nserver_url='https://a.test' # old\n", "https://a.test",
       "[ api ]  # mine\nserver_url=" + u + " # old\n"},
      {"[api]\n\"server_url\" = \"\"\"\nhttps://a.test\"\"\"\n", "https://a.test", "[api]\n\"server_url\" = " + u + "\n"},
      {"api.server_url = \"x\"\n[behavior]\nlanguage = \"d\u00e9\"\n", "x",
       "api.server_url = " + u + "\n[behavior]\nlanguage = \"d\u00e9\"\n"},
      {"\"a\u00e9\" = 1\napi = { model = \"\u00e9\", server_url = \"\u00e9\" }\n", "\u00e9",
       "\"a\u00e9\" = 1\napi = { model = \"\u00e9\", server_url = " + u + " }\n"},
      {"[\"api\"]\r\n# c\r\nserver_url = \"x\"\r\n\r\n[behavior]\r\n", "x",
       "[\"api\"]\r\n# c\r\nserver_url = " + u + "\r\n\r\n[behavior]\r\n"},
      {"api = [\"x\", \"m\"]\n", "x", "api = [" + u + ", \"m\"]\n"},
      {"\xEF\xBB\xBF" "api.server_url = \"x\"\n", "x", "\xEF\xBB\xBF" "api.server_url = " + u + "\n"},
      // No address yet: a key in the table, or a table of its own at the end.
      {"[api]\n\n[behavior]\nlanguage = \"en\"\n", std::nullopt,
       "[api]\nserver_url = " + u + "\n\n[behavior]\nlanguage = \"en\"\n"},
      {"[ api ] # x\r\nmodel = \"m\"", std::nullopt, "[ api ] # x\r\nserver_url = " + u + "\r\nmodel = \"m\""},
      {"api.model = \"m\"\n", std::nullopt, "api.server_url = " + u + "\napi.model = \"m\"\n"},
      {"api = {}\n", std::nullopt, "api = { server_url = " + u + " }\n"},
      {"api = { model = \"m\" }\n", std::nullopt, "api = { server_url = " + u + ", model = \"m\" }\n"},
      {"api = []\n", std::nullopt, "api = [" + u + "]\n"},
      {"[behavior]\nlanguage = \"en\"", std::nullopt, "[behavior]\nlanguage = \"en\"\n\n[api]\nserver_url = " + u + "\n"},
      {"", std::nullopt, "[api]\nserver_url = " + u + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The result has two levels: an error when the text cannot be read as settings, and an empty
    // value when it can but gives no address.
    const auto given = given_server_url(c.text);
    ASSERT_TRUE(given) << given.error();
    EXPECT_EQ(*given, c.given);
    const auto after = with_server_url(c.text, "http://127.0.0.1:9");
    ASSERT_TRUE(after) << after.error();
    // Compares the whole text, so a lost comment, space or line break outside the value fails as
    // well.
    EXPECT_EQ(*after, c.after);
  }
  // What the settings reader refuses is neither read nor changed.
  for (const std::string bad : {"[api]\nserver_url = 5\n", "[api]\n[api]\n", "api = 1\n", "[[api]]\n", "x ="}) {
    EXPECT_FALSE(given_server_url(bad)) << bad;
    // Setting an address must not hide an error: the user's text is handed back neither changed
    // nor mended.
    EXPECT_FALSE(with_server_url(bad, "http://127.0.0.1:9")) << bad;
  }
  // A table that only a deeper header makes cannot take the key in place: refused, not misplaced.
  const auto deeper = with_server_url("[api.extra]\nx = 1\n", "http://127.0.0.1:9");
  EXPECT_FALSE(deeper);
}

TEST(ConfigPure, WriteConfigAtomicReplacesTheFile) {
  testing::TempDir dir("cfgw");
  const fs::path target = dir / "config.toml";
  ASSERT_TRUE(write_config_atomic(target, "a"));
  // The second write meets an existing file and has to replace all of it, not add to it.
  ASSERT_TRUE(write_config_atomic(target, "bb"));
  EXPECT_EQ(testing::read_text(target), "bb");
  EXPECT_EQ(testing::files_in(dir), std::vector<std::string>{"config.toml"});
}

}  // namespace
}  // namespace voxlane
