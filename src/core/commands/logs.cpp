// The dashboard's activity list and the transcript log.
#include "common/json.h"
#include "core/commands/registry.h"
#include "store/transcript_log.h"

namespace voxlane::core::commands {

namespace {

nlohmann::json reply_of(const std::string& json_text) { return nlohmann::json::parse(json_text); }

}  // namespace

void register_logs(Registry& r) {
  // A copy, because the registered bodies run after this function has returned and capture the
  // dependencies by value.
  const CommandDeps d = r.deps;

  r.sync("cmd_get_activity_log",
         [d](const Args&) -> CommandResult { return reply_of(activity_list_json(d.activity->snapshot())); });

  r.sync("cmd_clear_transcript_log", [d](const Args&) -> CommandResult {
    // A log that stays keeps its entries in the list too.
    if (auto cleared = transcript_log::clear(); !cleared) return failure(cleared);
    d.activity->clear();
    return null_reply();
  });

  r.sync("cmd_get_transcript_log", [d](const Args& a) -> CommandResult {
    auto days = a.optional_u64("days");
    if (!days) return failure(days);
    std::optional<std::uint64_t> cutoff;
    // An absent or null argument leaves the cutoff empty, while 0 is a given value and still has
    // one computed. The dependencies' clock comes first, so that a replaced clock also moves the
    // cutoff; without one, the current time is used.
    if (*days) cutoff = transcript_log::cutoff_for_days(**days, d.clock ? d.clock->wall_ms() : now_ms());
    return reply_of(transcript_log::to_json_array(transcript_log::read(cutoff)));
  });

  r.sync("cmd_get_transcript_log_size",
         [](const Args&) -> CommandResult { return nlohmann::json(transcript_log::file_size()); });
}

}  // namespace voxlane::core::commands
