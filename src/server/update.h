#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "common/version.h"
#include "server/app_hooks.h"

namespace voxlane::server {

// Where updates come from; part of the application description.
struct UpdaterSettings {
  std::string endpoint;  // URL with "{{target}}" and "{{current_version}}"
  // minisign public key: the Base64 of the whole key file (as the build setting holds it), the
  // file's text, or its key line alone.
  std::string public_key;
  std::string current_version = kVersion;
  std::string target = "linux-x86_64";
  // A package larger than this is not downloaded.
  std::uint64_t max_package_bytes = 512ull << 20;
};

// One offered version. The endpoint answers 204 for none, or 200 with the JSON object
// {"version", "notes" (text or null), "url" (the package), "signature" (minisign signature text)}.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> body;  // release notes
  std::string url;
  std::string signature;
  json::Json to_json() const;  // {"version", "body"} as the pages get it
};

// Checks a package against a minisign signature: key id, signature (plain or BLAKE2b-prehashed)
// and the global signature over the trusted comment. The error says which check failed.
std::expected<void, std::string> verify_minisign(const std::string& data, const std::string& signature_text,
                                                 const std::string& public_key_text);

// True when `offered` is a higher dotted version than `current` ("0.7.12" > "0.7.11"; a release
// is above its own pre-release "1.0.0-rc1").
bool version_newer(const std::string& offered, const std::string& current);

// Reads the body of the endpoint's 200 answer: an offer, or none when the version offered is not
// newer than `current_version`. The error starts with "invalid update answer: ".
std::expected<std::optional<UpdateOffer>, std::string> read_update_answer(std::string_view body,
                                                                          const std::string& current_version);

class Updater {
 public:
  // Fails on an endpoint or public key that cannot be used.
  static std::expected<Updater, std::string> create(const UpdaterSettings& settings);
  // No offer (nullopt) when the endpoint offers none or nothing newer than the running version.
  std::expected<std::optional<UpdateOffer>, std::string> check() const;
  // Downloads the package into a private file (refusing one above max_package_bytes), verifies it, and starts it
  // detached as the installer. Returns only a failure; on success `started` has been called and the caller ends the
  // process. on_chunk gets each chunk's length and the announced size (if any).
  std::expected<void, std::string> download_and_install(
      const UpdateOffer& offer, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
      const std::function<void()>& on_complete) const;

 private:
  UpdaterSettings settings_;
};

// Every 14400 s after a first wait of 5 s: check and emit "update-available" for an offer. Ends
// when the updater cannot be created, or when `stop` is requested.
void update_check_loop(AppHooks& app, const UpdaterSettings& settings, Clock& clock, std::stop_token stop = {});
// Page commands. cmd_check_update answers null (no offer) or {"version","body"}.
std::expected<json::Json, std::string> cmd_check_update(const UpdaterSettings& settings);
// Downloads, verifies and starts the installer, emitting "update-download-progress", then ends the
// process through `app`. Errors: "Updater init failed: {}", "Update check failed: {}",
// "No update available", "Update install failed: {}".
std::expected<void, std::string> cmd_install_update(AppHooks& app, const UpdaterSettings& settings);

}  // namespace voxlane::server
