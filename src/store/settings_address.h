#pragma once
// The server address of settings text, read and changed where it stands (scripts/run points a
// user's settings at the loopback test server this way, whatever TOML spelling they use).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace voxlane {

// The server_url that settings text gives, read by the settings reader (any TOML spelling of the
// [api] table and its key): nullopt when the text names none (the load then takes the built-in
// server). The error is the reader's text when the load would fall back to the defaults.
std::expected<std::optional<std::string>, std::string> given_server_url(std::string_view toml_text);
// `toml_text` with its server_url set to `url`, changed where it stands: only the value is
// replaced (or one key added to the [api] table, or an [api] table appended), so comments, order,
// spelling and line ends stay as they were. The result is read back: the error says why the
// text cannot be read or cannot be changed that way (a result past the size the settings reader
// reads included), and then nothing is to be written.
std::expected<std::string, std::string> with_server_url(std::string_view toml_text, std::string_view url);

}  // namespace voxlane
