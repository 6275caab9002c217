#include "store/transcript_log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"

namespace voxlane {
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("voxlane_lib::transcript_log"); }

std::mutex g_email_mu;
std::function<std::optional<std::string>()> g_email_provider;

std::optional<std::string> stored_email() {
  std::function<std::optional<std::string>()> p;
  {
    std::lock_guard lk(g_email_mu);
    p = g_email_provider;
  }
  return p ? p() : std::nullopt;
}

using files::sys_error;

// A non-negative integer that fits 64 bits; anything else (negative, fraction, exponent) is not.
std::optional<std::uint64_t> as_u64(const json::Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

struct ReadResult {
  std::vector<TranscriptEntry> entries;
  std::optional<std::string> error;  // a read error ended the reading early
};

// Lines longer than this are no entry of ours: they are skipped without being held in memory.
constexpr std::size_t kMaxLineBytes = 1 << 20;

// Reads the log line by line, in time linear in its size. A missing file gives no entries and no
// error; a file that cannot be opened, is no regular file or is larger than its bound gives the
// error.
ReadResult read_entries(const fs::path& path, std::optional<std::uint64_t> cutoff) {
  ReadResult out;
  auto opened = files::open_regular_file(path);
  if (!opened) {
    if (opened.error().kind != files::ReadError::NotFound) out.error = opened.error().message;
    return out;
  }
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto e = TranscriptEntry::from_line(line);
    if (e && (!cutoff || e->ts >= *cutoff)) out.entries.push_back(std::move(*e));
  };
  std::string pending;    // the start of the current line
  bool overlong = false;  // the current line passed kMaxLineBytes and is being skipped
  auto read = files::read_blocks(opened->get(), 65536, [&](std::string_view chunk) {
    for (std::size_t nl; (nl = chunk.find('\n')) != std::string_view::npos; chunk.remove_prefix(nl + 1)) {
      if (!overlong && pending.size() + nl <= kMaxLineBytes) {
        if (pending.empty()) {
          take(chunk.substr(0, nl));
        } else {
          pending.append(chunk.substr(0, nl));
          take(pending);
        }
      }
      pending.clear();
      overlong = false;
    }
    if (!overlong && pending.size() + chunk.size() > kMaxLineBytes) {
      overlong = true;
      pending.clear();
      pending.shrink_to_fit();
    }
    if (!overlong) pending.append(chunk);
  }, transcript_log::kMaxFileBytes);
  if (!read) {
    out.error = read.error();
    return out;
  }
  if (!overlong && !pending.empty()) take(pending);
  return out;
}

bool file_exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool make_dir(const fs::path& dir, std::string& error) {
  errno = 0;
  if (paths::ensure_private_dir(dir)) return true;
  error = "mkdir: " + (errno ? sys_error(errno) : std::string("cannot create ") + dir.string());
  return false;
}

}  // namespace

// ---- TranscriptEntry -----------------------------------------------------------------------

json::OrderedJson TranscriptEntry::to_json() const {
  json::OrderedJson o;
  o["ts"] = ts;
  o["lang"] = lang;
  o["model"] = model;
  o["text"] = text;
  if (total_ms) o["total_ms"] = *total_ms;
  if (stt_latency_ms) o["stt_latency_ms"] = *stt_latency_ms;
  return o;
}

std::string TranscriptEntry::to_line() const { return json::dump(to_json()); }

std::optional<TranscriptEntry> TranscriptEntry::from_line(std::string_view line) {
  auto parsed = json::parse_with_duplicates(line);
  if (!parsed || !parsed->duplicate_keys.empty() || !parsed->value.is_object()) return std::nullopt;
  const auto& o = parsed->value;
  TranscriptEntry e;
  auto ts = o.find("ts");
  if (ts == o.end()) return std::nullopt;
  auto tsv = as_u64(*ts);
  if (!tsv) return std::nullopt;
  e.ts = *tsv;
  for (auto [key, field] : {std::pair{"lang", &e.lang}, {"model", &e.model}, {"text", &e.text}}) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"total_ms", &e.total_ms}, {"stt_latency_ms", &e.stt_latency_ms}}) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) continue;
    auto v = as_u64(*it);
    if (!v) return std::nullopt;
    *field = *v;
  }
  return e;
}

// ---- the log -------------------------------------------------------------------------------

namespace transcript_log {

void set_email_provider(std::function<std::optional<std::string>()> provider) {
  std::lock_guard lk(g_email_mu);
  g_email_provider = std::move(provider);
}

fs::path transcripts_dir() { return paths::roaming_dir() / "transcripts"; }

fs::path transcript_file_path() {
  if (auto email = stored_email())
    return transcripts_dir() / ("transcripts-" + sanitize_file_component(*email) + ".jsonl");
  return transcripts_dir() / "transcripts.jsonl";
}

std::uint64_t cutoff_for_days(std::uint64_t days, std::int64_t now) {
  if (now <= 0) return 0;
  constexpr std::uint64_t kDayMs = 86'400'000;
  const auto n = static_cast<std::uint64_t>(now);
  if (days > n / kDayMs) return 0;  // the product would pass now (or wrap)
  return n - days * kDayMs;
}

std::uint64_t cutoff_for_days(std::uint64_t days) { return cutoff_for_days(days, now_ms()); }

void append(const TranscriptEntry& entry) {
  std::string error;
  const fs::path path = transcript_file_path();
  if (!make_dir(transcripts_dir(), error)) {
    logger()->error("Failed to append transcript log: {}", error);
    return;
  }
  // O_NONBLOCK: a FIFO at the log's name must not hang the caller; only a regular file is written.
  // Read and write: the last byte is looked at below.
  files::UniqueFd f(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!f.valid()) {
    logger()->error("Failed to append transcript log: {}", "open: " + sys_error(errno));
    return;
  }
  struct stat st;
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    logger()->error("Failed to append transcript log: {}", "open: not a regular file");
    return;
  }
  std::string line = entry.to_line() + "\n";
  // A process killed inside its write can leave the end of the file without its line feed (the
  // system may write part of a line on SIGKILL). Start on a line of our own then, so that the
  // cut-short line stays an unreadable line of its own and this entry reads.
  char last = '\n';
  if (st.st_size > 0 && ::pread(f.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
    line.insert(line.begin(), '\n');
  // One write, so concurrent appends in append mode never interleave within a line.
  const ssize_t n = ::write(f.get(), line.data(), line.size());
  if (n < 0 || static_cast<std::size_t>(n) != line.size()) {
    logger()->error("Failed to append transcript log: {}",
                    "write: " + (n < 0 ? sys_error(errno) : std::string("short write")));
  }
}

std::vector<TranscriptEntry> read(std::optional<std::uint64_t> cutoff) {
  auto r = read_entries(transcript_file_path(), cutoff);
  if (r.error) logger()->warn("Transcript log read stopped early: {}", *r.error);
  return std::move(r.entries);
}

void prune(std::uint64_t days) {
  const fs::path path = transcript_file_path();
  if (!file_exists(path)) return;
  auto r = read_entries(path, cutoff_for_days(days));
  if (r.error) {
    // Rewriting now would drop every line after the failure.
    logger()->error("Failed to prune transcript log: {}", "read: " + *r.error);
    return;
  }
  std::string error;
  if (!make_dir(transcripts_dir(), error)) {
    logger()->error("Failed to prune transcript log: {}", error);
    return;
  }
  std::string text;
  for (const auto& e : r.entries) text += e.to_line() + "\n";
  const std::string tmp = path.filename().string() + ".tmp." + std::to_string(::getpid());
  if (auto w = files::atomic_write(path, text, 0600, tmp); !w) {
    logger()->error("Failed to prune transcript log: {}", w.error());
  }
}

std::uint64_t file_size() {
  struct stat st;
  if (::stat(transcript_file_path().c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::string> clear() {
  const fs::path path = transcript_file_path();
  if (!file_exists(path) || ::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  const std::string why = sys_error(errno);
  logger()->warn("Transcripts delete failed ({}): {}", path.string(), why);
  return std::unexpected("Could not delete the transcript log " + path.string() + ": " + why);
}

void delete_for_email(std::string_view email) {
  const fs::path path = transcripts_dir() / ("transcripts-" + sanitize_file_component(email) + ".jsonl");
  if (!file_exists(path)) return;
  if (::unlink(path.c_str()) == 0) {
    logger()->info("Transcripts deleted: {}", path.string());
  } else {
    logger()->warn("Transcripts delete failed ({}): {}", path.string(), sys_error(errno));
  }
}

std::string to_json_array(const std::vector<TranscriptEntry>& entries) {
  json::OrderedJson arr = json::OrderedJson::array();
  for (const auto& e : entries) arr.push_back(e.to_json());
  return json::dump(arr);
}

}  // namespace transcript_log
}  // namespace voxlane
