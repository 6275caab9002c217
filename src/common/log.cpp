#include "common/log.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/text.h"

namespace voxlane::log {
namespace {

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    lines_.push_back(std::string(spdlog::level::to_string_view(m.level).data()) + "|" +
                     std::string(m.logger_name.begin(), m.logger_name.end()) + "|" +
                     std::string(m.payload.begin(), m.payload.end()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// The lines logged before the log file opens (the start's checks, a settings file that cannot be
// read), kept to be written into the file first when it opens. Only so many: a run whose file never
// opens keeps the first ones.
class EarlySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr std::size_t kMaxLines = 2000;
  // Writes every kept line into `sink`, with its own time, and keeps no more.
  void hand_over(spdlog::sinks::sink& sink) {
    std::lock_guard lk(mutex_);
    for (const auto& m : lines_) sink.log(m);
    lines_.clear();
    lines_.shrink_to_fit();
    done_ = true;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    if (!done_ && lines_.size() < kMaxLines) lines_.emplace_back(m);
  }
  void flush_() override {}

 private:
  std::vector<spdlog::details::log_msg_buffer> lines_;
  bool done_ = false;
};

// The longest message a log line carries, in characters; a longer one keeps its start.
constexpr std::size_t kMaxMessageChars = 2000;

// Invisible characters that change how the rest of a line reads: the bidirectional controls (a
// right-to-left override shows the text after it backwards) and the line and paragraph separators
// (which some viewers break the line at).
bool is_layout_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029;
}

// Whether `message` goes out as it is: short enough, well-formed, without a character that
// as_one_bounded_line writes otherwise.
bool clean_already(std::string_view message) {
  if (message.size() > kMaxMessageChars) return false;
  for (std::size_t i = 0; i < message.size();) {
    const auto b = static_cast<unsigned char>(message[i]);
    if (b < 0x80) {
      if (b == '\n' || b == '\r' || is_dropped_control(b)) return false;
      ++i;
      continue;
    }
    const Utf8Char ch = decode_utf8(message, i);
    if (!ch.value || is_dropped_control(*ch.value) || is_layout_control(*ch.value)) return false;
    i += ch.length;
  }
  return true;
}

// `message` as one log line of bounded length that reads as it is: a line feed or carriage return
// is written as a backslash and "n" or "r", so that no text from outside (a transcript, a server's
// answer) can start a line that looks like the program's own, and a bidirectional control or a
// line or paragraph separator as "\u" and its four hex digits, so that none can turn or break the
// line on screen; other control characters are dropped and ill-formed bytes replaced; after
// kMaxMessageChars characters it is cut, and "…" and the whole message's size in bytes follow.
std::optional<std::string> as_one_bounded_line(std::string_view message) {
  if (clean_already(message)) return std::nullopt;
  const std::string cut = truncate_chars(message, kMaxMessageChars);
  std::string out;
  for (std::size_t i = 0; i < cut.size();) {
    const Utf8Char ch = decode_utf8(cut, i);
    if (!ch.value) out += "\xEF\xBF\xBD";
    else if (*ch.value == '\n') out += "\\n";
    else if (*ch.value == '\r') out += "\\r";
    else if (is_layout_control(*ch.value)) out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(*ch.value));
    else if (!is_dropped_control(*ch.value)) out.append(cut, i, ch.length);
    i += ch.length;
  }
  if (cut.size() < message.size()) out += "\u2026 (" + std::to_string(message.size()) + " bytes)";
  return out;
}

// Every sink of the process behind one door that makes each message one bounded line
// (as_one_bounded_line): texts from a server or a file (an escape sequence, a NUL, a line feed, a
// 20 MB answer) never reach a terminal or the log file as they are.
class CleanDistSink final : public spdlog::sinks::dist_sink<std::mutex> {
 public:
  // Writes what `early` kept into `file` and puts `file` in its place, in one step: a line logged
  // meanwhile waits, and reaches the file after them.
  void open_file(const std::shared_ptr<EarlySink>& early, const std::shared_ptr<spdlog::sinks::sink>& file) {
    std::lock_guard lk(mutex_);
    early->hand_over(*file);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), early), sinks_.end());
    sinks_.push_back(file);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    const auto line = as_one_bounded_line(std::string_view(m.payload.data(), m.payload.size()));
    if (!line) {
      dist_sink::sink_it_(m);
      return;
    }
    spdlog::details::log_msg copy = m;
    copy.payload = spdlog::string_view_t(line->data(), line->size());
    dist_sink::sink_it_(copy);
  }
};

// How every line reads, on standard error and in the file alike.
constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v";

struct Registry {
  std::mutex mu;
  std::shared_ptr<CleanDistSink> sinks = std::make_shared<CleanDistSink>();
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  std::shared_ptr<EarlySink> early = std::make_shared<EarlySink>();
  std::shared_ptr<CaptureSink> capture = std::make_shared<CaptureSink>();
  bool capturing = false;
  std::set<std::string> once;
  Registry() {
    err->set_pattern(kPattern);
    sinks->add_sink(err);
    sinks->add_sink(early);
  }
};

Registry& reg() {
  static Registry* r = new Registry();  // lives past static destruction for late log lines
  return *r;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = std::make_shared<spdlog::logger>(target, r.sinks);
  logger->set_level(spdlog::level::info);
  logger->set_pattern(kPattern);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

bool init_file_logging(const std::filesystem::path& file) {
  auto& r = reg();
  try {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file.string(), kFileBytes, kOldFiles);
    // Its own pattern from the start: a sink added later does not get the loggers' one.
    sink->set_pattern(kPattern);
    sink->set_level(spdlog::level::info);
    // The lines so far first, then every later one.
    r.sinks->open_file(r.early, sink);
    sink->flush();
    return true;
  } catch (const std::exception& e) {
    r.sinks->remove_sink(r.early);
    get("voxlane_lib")->warn("Cannot open log file {}: {}", file.string(), e.what());
    return false;
  }
}

void warn_once(const std::string& target, const std::string& once_key, const std::string& message) {
  auto& r = reg();
  {
    std::lock_guard lk(r.mu);
    if (!r.once.insert(once_key).second) return;
  }
  get(target)->warn(message);
}

void capture_for_tests(bool on) {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  if (on == r.capturing) return;
  r.capturing = on;
  if (on) {
    r.sinks->remove_sink(r.err);
    r.sinks->add_sink(r.capture);
  } else {
    r.sinks->remove_sink(r.capture);
    r.sinks->add_sink(r.err);
  }
  r.once.clear();
}

std::vector<std::string> captured() { return reg().capture->lines(); }
void clear_captured() {
  reg().capture->clear();
  std::lock_guard lk(reg().mu);
  reg().once.clear();
}

}  // namespace voxlane::log
