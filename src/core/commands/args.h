#pragma once
// Typed readers of a page call's arguments. Each refusal is the whole rejection text
// "invalid args `{key}` for command `{command}`: {reason}".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/shell.h"
#include "store/records.h"

namespace voxlane::core {

class Args {
 public:
  Args(std::string_view command, const nlohmann::json& args, const shell::CallContext& ctx)
      : command_(command), args_(args), raw_bytes_(ctx.raw_bytes) {}

  template <class T>
  using Read = std::expected<T, std::string>;

  Read<std::string> text(std::string_view key) const;
  Read<std::optional<std::string>> optional_text(std::string_view key) const;  // absent or null: none
  Read<bool> boolean(std::string_view key) const;
  Read<bool> optional_boolean(std::string_view key) const;  // absent or null: false
  Read<std::uint32_t> u32(std::string_view key) const;
  Read<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;  // absent or null: none
  Read<OnboardingConfig> onboarding_config(std::string_view key) const;

 private:
  // The value under `key`, nullptr when absent, or the refusal (bytes payload, not an object).
  Read<const nlohmann::json*> find(std::string_view key) const;
  std::unexpected<std::string> refuse(std::string_view key, std::string_view reason) const;
  Read<const nlohmann::json*> required(std::string_view key) const;

  std::string_view command_;
  const nlohmann::json& args_;
  bool raw_bytes_;
};

}  // namespace voxlane::core
