// The command table as the pages see it: which commands exist, which run asynchronously, and how
// each argument of each command is read and refused.
#include <filesystem>

#include "command_fakes.h"

namespace voxlane::core::testing {
namespace {

// The dictionary pull sends the session token, which may wait for the keyring: never on the main loop.
const std::set<std::string> kAsync = {"cmd_start_key_capture",  "cmd_logout",         "cmd_get_session",
                                      "cmd_get_session_status", "cmd_get_usage",      "cmd_delete_account",
                                      "cmd_check_update",       "cmd_install_update", "cmd_sync_dictionary_pull"};

// The 46 names here and the 16 commands of kArguments make up the whole expected table, so a new
// command goes into one of the two, into kAsync as well if it runs asynchronously, and the total
// of 62 changes with it.
const std::set<std::string> kWithoutArguments = {"cmd_get_config",
                                                 "cmd_get_platform",
                                                 "cmd_get_languages",
                                                 "cmd_get_os_language",
                                                 "cmd_get_default_language",
                                                 "cmd_get_autostart",
                                                 "cmd_toggle_autostart",
                                                 "cmd_get_onboarding_step",
                                                 "cmd_finish_onboarding",
                                                 "cmd_take_setup_completed_notice",
                                                 "cmd_start_fn_trial",
                                                 "cmd_arm_auto_finish",
                                                 "cmd_disarm_auto_finish",
                                                 "cmd_start_key_capture",
                                                 "cmd_stop_key_capture",
                                                 "cmd_check_accessibility",
                                                 "cmd_request_accessibility",
                                                 "cmd_request_microphone",
                                                 "cmd_check_microphone_detail",
                                                 "cmd_list_input_devices",
                                                 "cmd_stop_mic_test",
                                                 "cmd_get_mic_level",
                                                 "cmd_stop_mic_capture",
                                                 "cmd_restart_app",
                                                 "cmd_stop_recording",
                                                 "cmd_cancel_recording",
                                                 "cmd_show_pill",
                                                 "cmd_resize_pill_idle",
                                                 "cmd_resize_pill_hover",
                                                 "cmd_save_pill_position",
                                                 "cmd_reset_pill_position",
                                                 "cmd_open_dashboard",
                                                 "cmd_open_dashboard_logs",
                                                 "cmd_get_activity_log",
                                                 "cmd_clear_transcript_log",
                                                 "cmd_get_transcript_log_size",
                                                 "cmd_login",
                                                 "cmd_logout",
                                                 "cmd_get_session",
                                                 "cmd_get_auth_mode",
                                                 "cmd_get_usage",
                                                 "cmd_delete_account",
                                                 "cmd_get_dictionary",
                                                 "cmd_sync_dictionary_pull",
                                                 "cmd_check_update",
                                                 "cmd_install_update"};

// How an argument is read. The optional kinds take an absent key and null as no value; the others
// refuse both. U32 and OptionalU64 also refuse numbers outside their range.
enum class Kind { Text, OptionalText, Boolean, OptionalBoolean, U32, OptionalU64, Onboarding };

// One row for each argument, so a command that reads two has two rows and each is refused under
// its own key.
struct Argument {
  std::string command, key;
  Kind kind;
  json other_args = json::object();  // valid values of the arguments read before this one
};

// The order in which arguments are read matters for a command with two: `source` is checked with a
// valid `term` beside it, because without one the refusal would name `term` and the `source` cases
// would test nothing.
const std::vector<Argument> kArguments = {
    {"cmd_save_lang", "lang", Kind::Text},
    {"cmd_save_device", "device", Kind::OptionalText},
    {"cmd_save_mute", "mute", Kind::Boolean},
    {"cmd_save_stt_model", "model", Kind::Text},
    {"cmd_save_activation_key", "key", Kind::Text},
    {"cmd_open_url", "url", Kind::Text},
    {"cmd_open_system_settings", "pane", Kind::Text},
    {"cmd_save_onboarding_step", "step", Kind::U32},
    {"cmd_save_onboarding_config", "cfg", Kind::Onboarding},
    {"cmd_start_mic_test", "device", Kind::OptionalText},
    {"cmd_start_mic_capture", "device", Kind::OptionalText},
    {"cmd_get_transcript_log", "days", Kind::OptionalU64},
    {"cmd_add_dictionary_entry", "term", Kind::Text},
    {"cmd_add_dictionary_entry", "source", Kind::OptionalText, {{"term", "kept"}}},
    {"cmd_remove_dictionary_entry", "term", Kind::Text},
    {"cmd_toggle_dictionary_entry", "term", Kind::Text},
    {"cmd_get_session_status", "repeat", Kind::OptionalBoolean},
};

// The refusal reasons of one kind: (value or absent, reason). Reasons with {c} and {k} name the
// command and key.
std::vector<std::pair<std::optional<json>, std::string>> refusals(Kind kind) {
  // fill puts the row's names in, so for cmd_save_lang the text becomes "command cmd_save_lang
  // missing required key lang".
  const std::string missing = "command {c} missing required key {k}";
  switch (kind) {
    case Kind::Text:
      return {{std::nullopt, missing},
              {json(nullptr), "invalid type: null, expected a string"},
              {json(5), "invalid type: integer `5`, expected a string"},
              {json(true), "invalid type: boolean `true`, expected a string"},
              {json::array({"a"}), "invalid type: sequence, expected a string"}};
    // Absent and null have no case among the optional kinds, since both are accepted; a test
    // further down covers that for the device.
    case Kind::OptionalText:
      return {{json(5), "invalid type: integer `5`, expected a string"},
              {json(-1.5), "invalid type: floating point `-1.5`, expected a string"},
              {json{{"a", 1}}, "invalid type: map, expected a string"}};
    case Kind::Boolean:
      return {{std::nullopt, missing},
              {json(nullptr), "invalid type: null, expected a boolean"},
              {json("true"), "invalid type: string \"true\", expected a boolean"},
              {json(1), "invalid type: integer `1`, expected a boolean"}};
    case Kind::OptionalBoolean:
      return {{json("true"), "invalid type: string \"true\", expected a boolean"},
              {json(0), "invalid type: integer `0`, expected a boolean"}};
    // A number of the right type but out of range is an "invalid value", one of another type an
    // "invalid type". 4294967296 is 2^32, one more than a u32 holds, and 2.0 is refused although
    // it is whole, because it is written as a floating point number.
    case Kind::U32:
      return {{std::nullopt, missing},
              {json(nullptr), "invalid type: null, expected u32"},
              {json(-1), "invalid value: integer `-1`, expected u32"},
              {json(1.5), "invalid type: floating point `1.5`, expected u32"},
              {json(2.0), "invalid type: floating point `2.0`, expected u32"},
              {json(4294967296u), "invalid value: integer `4294967296`, expected u32"},
              {json("3"), "invalid type: string \"3\", expected u32"}};
    case Kind::OptionalU64:
      return {{json(-1), "invalid value: integer `-1`, expected u64"},
              {json(0.5), "invalid type: floating point `0.5`, expected u64"},
              {json("7"), "invalid type: string \"7\", expected u64"}};
    // One problem is reported at a time, and `language` and `autostart` are required. Two cases
    // leave `input_device` out and are still refused for another field, so its absence is not what
    // is reported there.
    case Kind::Onboarding:
      return {{std::nullopt, missing},
              {json(nullptr), "invalid type: null, expected struct OnboardingConfig"},
              {json{{"language", "en"}, {"input_device", nullptr}}, "missing field `autostart`"},
              {json{{"input_device", nullptr}, {"autostart", true}}, "missing field `language`"},
              {json{{"language", 5}, {"autostart", true}}, "invalid type: integer `5`, expected a string"},
              {json{{"language", "en"}, {"input_device", 5}, {"autostart", true}},
               "invalid type: integer `5`, expected a string"},
              {json{{"language", "en"}, {"autostart", "yes"}}, "invalid type: string \"yes\", expected a boolean"}};
  }
  // Reached only by a value outside the enum, as each named kind returns above.
  return {};
}

std::string fill(std::string text, const Argument& a) {
  // Both placeholders are three characters long, hence the 3 in replace. The search starts over
  // after each replacement, so a command or key that contained its own placeholder would keep the
  // loop going for ever.
  for (auto [from, to] : {std::pair<std::string, std::string>{"{c}", a.command}, {"{k}", a.key}})
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from)) text.replace(pos, 3, to);
  return text;
}

// Puts round a reason the frame that refused arguments share: `lang` of cmd_save_lang with null
// gives "invalid args `lang` for command `cmd_save_lang`: invalid type: null, expected a string".
std::string framed(const Argument& a, const std::string& reason) {
  return "invalid args `" + a.key + "` for command `" + a.command + "`: " + reason;
}

using CommandTableTest = CommandsTest;

TEST_F(CommandTableTest, HoldsTheSixtyTwoCommandsWithTheirModes) {
  std::set<std::string> expected = kWithoutArguments;
  // The set keeps cmd_add_dictionary_entry once although it has two rows, so 17 rows add 16 names
  // to the 46.
  for (const auto& a : kArguments) expected.insert(a.command);
  ASSERT_EQ(expected.size(), 62u);
  std::set<std::string> names, async;
  for (const auto& [name, command] : table_) {
    names.insert(name);
    if (command.async) async.insert(name);
  }
  // Whole sets are compared, so a command that is missing, extra or in the wrong mode fails alike.
  EXPECT_EQ(names, expected);
  EXPECT_EQ(async, kAsync);
}

TEST_F(CommandTableTest, RefusesEveryIllTypedOrMissingArgumentBeforeTheBodyRuns) {
  for (const auto& a : kArguments) {
    auto cases = refusals(a.kind);
    // Bytes and a list in place of the argument object fail at the first argument read.
    const bool first = a.other_args.empty();
    // The added entry has no reason, and that marks it as the bytes case. Rows with other_args are
    // left out: there the first argument read is another one, and the refusal would carry its key.
    if (first) cases.emplace_back(json(), "");
    for (const auto& [value, reason] : cases) {
      SCOPED_TRACE(a.command + " " + a.key + " = " + (value ? value->dump() : "(absent)"));
      if (reason.empty()) {
        // The message has "bytes" where `call` would write "args", so it is built by hand and goes
        // through `send`.
        EXPECT_EQ(send(json{{"cmd", a.command}, {"bytes", {1, 2, 3}}}.dump()),
                  CommandResult(std::unexpected(framed(a, "command " + a.command + " expected a value for key " +
                                                              a.key + " but the IPC call used a bytes payload"))));
        continue;
      }
      json args = a.other_args;
      // An absent value leaves the key out, while a JSON null is written into the object; for the
      // required kinds the two have different refusals.
      if (value) args[a.key] = *value;
      EXPECT_EQ(call(a.command, args), CommandResult(std::unexpected(framed(a, fill(reason, a)))));
    }
    if (first) {
      // Here the arguments object itself is a list, yet the refusal still names the key that was
      // to be read.
      EXPECT_EQ(call(a.command, json::array({1})),
                CommandResult(std::unexpected(framed(a, "invalid type: sequence, expected a map"))));
    }
  }
  // No body ran: nothing saved, opened, captured or called.
  EXPECT_FALSE(std::filesystem::exists(config_path()));
  // A body that acted before its arguments were read would leave a mark in one of these: the
  // settings file, the opener, the hooks or the capture streams.
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(hooks_.taken().empty());
  EXPECT_EQ(backend_->builds(), 0);
}

TEST_F(CommandTableTest, ANameDifferingOnlyInLetterCaseIsNotFound) {
  // The trailing space and the missing prefix are refused too: a name has to match exactly, and
  // the refusal repeats it unchanged.
  for (const std::string name : {"CMD_GET_CONFIG", "cmd_get_Config", "cmd_get_config ", "get_config"})
    EXPECT_EQ(call(name), CommandResult(std::unexpected("Command " + name + " not found")));
}

TEST_F(CommandTableTest, CommandsWithoutArgumentsIgnoreBytesAndExtraKeys) {
  // The bytes are no error here, because the refusal of a bytes payload comes from reading an
  // argument and these commands read none.
  EXPECT_EQ(send(R"({"cmd":"cmd_get_platform","bytes":[0,255]})"), CommandResult(json("linux")));
  EXPECT_EQ(send(R"({"cmd":"cmd_request_accessibility","bytes":[]})"), CommandResult(json(nullptr)));
  EXPECT_EQ(call("cmd_get_platform", {{"unexpected", 1}}), CommandResult(json("linux")));
}

TEST_F(CommandTableTest, OptionalArgumentsTakeAbsentAndNullAsNothing) {
  // `selected_device` is set to "old" again in each pass, so that the cleared value comes from
  // this call and not from the pass before.
  for (const json& args : {json::object(), json{{"device", nullptr}}, json{{"device", ""}}}) {
    SCOPED_TRACE(args.dump());
    *deps_.selected_device->lock() = "old";
    EXPECT_EQ(call("cmd_save_device", args), CommandResult(json(nullptr)));
    EXPECT_EQ(deps_.selected_device->get(), std::nullopt);
    EXPECT_EQ(Config::load().behavior.input_device, std::nullopt);
  }
}

}  // namespace
}  // namespace voxlane::core::testing
