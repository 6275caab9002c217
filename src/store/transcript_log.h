#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace voxlane {

// One pasted dictation, one line of the transcript log.
struct TranscriptEntry {
  std::uint64_t ts = 0;  // milliseconds since the Unix epoch
  std::string lang;
  std::string model;  // "unknown" when the server named none
  std::string text;
  std::optional<std::uint64_t> total_ms;
  std::optional<std::uint64_t> stt_latency_ms;
  bool operator==(const TranscriptEntry&) const = default;

  // The object form of a line and of the cmd_get_transcript_log reply (absent values left out).
  json::OrderedJson to_json() const;
  // The line without its line feed: compact JSON, keys ts, lang, model, text[, total_ms][, stt_latency_ms].
  std::string to_line() const;
  // Reads one line by the log's rules; nothing for a rejected line.
  static std::optional<TranscriptEntry> from_line(std::string_view line);
};

namespace transcript_log {

// Stored-e-mail seam: the session storage gives the signed-in user's address (or nothing). The
// application wires it in; until then every operation uses the unnamed log.
void set_email_provider(std::function<std::optional<std::string>()> provider);

// <roaming data folder>/transcripts
std::filesystem::path transcripts_dir();
// transcripts-<sanitised e-mail>.jsonl with a stored e-mail, else transcripts.jsonl.
std::filesystem::path transcript_file_path();

// The cutoff for the last `days` days: now − days × 86 400 000 ms, never below 0.
std::uint64_t cutoff_for_days(std::uint64_t days, std::int64_t now);
std::uint64_t cutoff_for_days(std::uint64_t days);  // now = now_ms()

// Adds the entry as the last line of the current user's file, on a line of its own even after a
// write that a crash cut short. Failures are logged.
void append(const TranscriptEntry& entry);
// The largest log that is read: a month of dictation all day long is a few tens of megabytes. A
// larger file is refused by its size, without being read (a warning from `read`, an error from
// `prune`, which then leaves it as it is).
inline constexpr std::uint64_t kMaxFileBytes = std::uint64_t{256} << 20;

// Entries in file order; with a cutoff only those whose ts >= cutoff. Unreadable lines are skipped.
std::vector<TranscriptEntry> read(std::optional<std::uint64_t> cutoff = std::nullopt);
// Rewrites the current user's file keeping the entries of the last `days` days. A read error
// aborts it (logged) rather than shortening the log.
void prune(std::uint64_t days);
// Size in bytes of the current user's file; 0 when it does not exist or cannot be examined.
std::uint64_t file_size();
// Removes the current user's file (none there is success); the error says why it stays.
std::expected<void, std::string> clear();
// Removes the log of `email` (never the unnamed log).
void delete_for_email(std::string_view email);

// The reply of cmd_get_transcript_log: a JSON array of entries in file order.
std::string to_json_array(const std::vector<TranscriptEntry>& entries);

}  // namespace transcript_log
}  // namespace voxlane
