/*
 * Turns one key of a page call's JSON arguments into a typed value or a finished rejection text.
 * Readers of optional values look the key up with find and treat an absent key and an explicit
 * null alike; the others go through required, which also refuses an absent key. A lookup error
 * already holds the whole text, so a reader passes it on unchanged, and only a reason the reader
 * finds itself is wrapped by refuse.
 */
#include "core/commands/args.h"

#include <limits>

#include "common/json.h"

namespace voxlane::core {

namespace {

// An unsigned integer of at most `max`: the reader's mismatch texts for other values.
std::expected<std::uint64_t, std::string> read_unsigned(const nlohmann::json& v, std::uint64_t max,
                                                        std::string_view expected) {
  // Parsed JSON keeps non-negative integers as unsigned: 5 is handled here, -5 by the next check,
  // and 5.0, a float, ends as a type mismatch.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // With the u32 limit, 4294967295 passes and 4294967296 is refused, which keeps the narrowing
    // cast in u32 lossless.
    if (n <= max) return n;
    return std::unexpected("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected));
  }
  if (v.is_number_integer())  // only negative values are left here
    return std::unexpected("invalid value: integer `" + v.dump() + "`, expected " + std::string(expected));
  return std::unexpected(json::type_mismatch(v, expected));
}

}  // namespace

std::unexpected<std::string> Args::refuse(std::string_view key, std::string_view reason) const {
  return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                         "`: " + std::string(reason));
}

Args::Read<const nlohmann::json*> Args::find(std::string_view key) const {
  if (raw_bytes_)
    return refuse(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                           " but the IPC call used a bytes payload");
  if (!args_.is_object()) return refuse(key, json::type_mismatch(args_, "a map"));
  auto it = args_.find(key);
  // The pointer leads into the caller's JSON, which is held by reference, so it must not outlive
  // those arguments. A key holding null counts as found and gives a non-null pointer.
  return it == args_.end() ? nullptr : &*it;
}

Args::Read<const nlohmann::json*> Args::required(std::string_view key) const {
  auto v = find(key);
  // The outer test is for a refusal from find, the inner one for an absent key. An explicit null
  // passes, so text and boolean then refuse it as a wrong type.
  if (v && !*v) return refuse(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  return v;
}

Args::Read<std::string> Args::text(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return refuse(key, json::type_mismatch(**v, "a string"));
  return (*v)->get<std::string>();
}

Args::Read<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::string>{};
  if (!(*v)->is_string()) return refuse(key, json::type_mismatch(**v, "a string"));
  return (*v)->get<std::string>();
}

Args::Read<bool> Args::boolean(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_boolean()) return refuse(key, json::type_mismatch(**v, "a boolean"));
  return (*v)->get<bool>();
}

Args::Read<bool> Args::optional_boolean(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return false;
  if (!(*v)->is_boolean()) return refuse(key, json::type_mismatch(**v, "a boolean"));
  return (*v)->get<bool>();
}

Args::Read<std::uint32_t> Args::u32(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  auto n = read_unsigned(**v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!n) return refuse(key, n.error());
  return static_cast<std::uint32_t>(*n);
}

Args::Read<std::optional<std::uint64_t>> Args::optional_u64(std::string_view key) const {
  auto v = find(key);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::optional<std::uint64_t>{};
  // The limit is the type's own maximum, so only negative and non-integer values are refused here.
  auto n = read_unsigned(**v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!n) return refuse(key, n.error());
  return std::optional<std::uint64_t>(*n);
}

Args::Read<OnboardingConfig> Args::onboarding_config(std::string_view key) const {
  auto v = required(key);
  if (!v) return std::unexpected(v.error());
  auto cfg = OnboardingConfig::from_json(**v);
  if (!cfg) return refuse(key, cfg.error());
  return std::move(*cfg);
}

}  // namespace voxlane::core
