// Sudden death while writing: a child process replaces a stored file over and over and is killed
// with SIGKILL at a random moment; after every kill the file must hold one whole version (the one
// before the interrupted write or a later one) and read back. A few hundred kills per file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "server/dictionary_store.h"
#include "server/session_store.h"
#include "store/config.h"
#include "store/transcript_log.h"

namespace voxlane {
namespace {

namespace fs = std::filesystem;
constexpr int kRounds = 300;

// Version `i` of a stored text: the index first, then a filler whose length varies from a few bytes
// to several pages, so that writes cross page boundaries and a kill can land inside one.
std::string versioned(const char* what, std::uint64_t i, std::uint64_t longest = 12000) {
  return std::string(what) + "-" + std::to_string(i) + "-" + std::string((i * 7919) % longest, 'x');
}
// The index of a text made by `versioned`, or nothing when the text is not exactly one of them.
std::optional<std::uint64_t> index_of(const char* what, const std::string& text) {
  const std::string prefix = std::string(what) + "-";
  if (!text.starts_with(prefix)) return std::nullopt;
  const std::uint64_t i = std::strtoull(text.c_str() + prefix.size(), nullptr, 10);
  if (text != versioned(what, i)) return std::nullopt;
  return i;
}

class CrashSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/voxlane-crash-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    paths::set_base_for_tests(base_);
    server::set_token_key_store_for_tests(std::make_shared<Keys>());
    log::capture_for_tests(true);
  }
  void TearDown() override {
    log::capture_for_tests(false);
    server::set_token_key_store_for_tests(nullptr);
    paths::set_base_for_tests(std::nullopt);
    fs::remove_all(base_);
  }

  // Runs write(from), write(from + 1), ... in a child process and kills it with SIGKILL at a
  // random moment: after 0, 1 or 2 whole writes, somewhere within about one more write. The
  // child reports each finished write, which also tells how long a write takes under the
  // machine's present load.
  void kill_writer_at_random(std::uint64_t from, const std::function<void(std::uint64_t)>& write) {
    using namespace std::chrono;
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(done[0]);
      for (std::uint64_t i = from;; ++i) {
        write(i);
        (void)!::write(done[1], "w", 1);
      }
    }
    ::close(done[1]);
    const int whole = std::uniform_int_distribution<int>(0, 2)(rng_);
    auto t = steady_clock::now();
    for (int k = 0; k < whole; ++k) {
      char c;
      ASSERT_EQ(::read(done[0], &c, 1), 1);
      const auto now = steady_clock::now();
      if (k > 0) write_time_ = (3 * write_time_ + duration_cast<microseconds>(now - t)) / 4;
      t = now;
    }
    const auto span = std::max<std::int64_t>(write_time_.count() * 3 / 2, 100);
    std::this_thread::sleep_for(microseconds(std::uniform_int_distribution<std::int64_t>(0, span)(rng_)));
    ::kill(pid, SIGKILL);
    ::close(done[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended on its own: " << status;
  }

  // The kill loop: `read_index` gives the version the file holds (failing the test when it holds
  // none); it may only move forward. With `fresh_each_round`, every round starts again from
  // version 0 (a growing log is kept small that way).
  void run(const std::function<void(std::uint64_t)>& write, const std::function<std::uint64_t()>& read_index,
           bool fresh_each_round = false) {
    const auto t0 = std::chrono::steady_clock::now();
    write(0);
    write_time_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    std::uint64_t last = read_index();
    int advanced = 0;
    for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) {
      if (fresh_each_round) {
        write(0);
        last = read_index();
      }
      kill_writer_at_random(last + 1, write);
      const std::uint64_t now = read_index();
      ASSERT_GE(now, last) << "round " << round << ": the file went back to an older version";
      advanced += now > last;
      last = now;
    }
    EXPECT_GT(advanced, 0) << "no write ever completed before a kill: the kills tested nothing";
  }

  struct Keys final : server::TokenKeyStore {
    server::KeyAnswer find_key(bool) override { return {server::KeyAnswer::Kind::Found, std::string(32, '\x5a'), {}}; }
    std::expected<std::string, server::SealRefusal> sealing_key() override { return std::string(32, '\x5a'); }
  };
  fs::path base_;
  std::mt19937 rng_{std::random_device{}()};
  std::chrono::microseconds write_time_{0};  // how long one write takes, as last seen
};

TEST_F(CrashSafety, SettingsFile) {
  run([](std::uint64_t i) { save_input_device(versioned("device", i)); },
      [] {
        auto text = files::read_file(config_path());
        EXPECT_TRUE(text.has_value());
        auto cfg = Config::parse(text.value_or(""));
        EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error());
        auto i = cfg && cfg->behavior.input_device ? index_of("device", *cfg->behavior.input_device) : std::nullopt;
        EXPECT_TRUE(i.has_value()) << "torn settings file";
        return i.value_or(0);
      });
  // A file the setters could not read would have been set aside.
  for (const auto& e : fs::directory_iterator(config_path().parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("config.toml.broken-")) << e.path();
}

TEST_F(CrashSafety, DictionaryFile) {
  auto dict_of = [](std::uint64_t i) {
    Dictionary d;
    d.entries.push_back({versioned("term", i), i % 2 == 0, "manual"});
    for (std::uint64_t k = 0; k < i % 40; ++k) d.entries.push_back({"extra " + std::to_string(k), true, "synced"});
    return d;
  };
  run([&](std::uint64_t i) { server::save_dictionary(dict_of(i)); },
      [&] {
        auto text = files::read_file(server::dictionary_path());
        EXPECT_TRUE(text.has_value());
        auto d = Dictionary::deserialize(text.value_or(""));
        EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
        auto i = d && !d->entries.empty() ? index_of("term", d->entries[0].term) : std::nullopt;
        EXPECT_TRUE(i.has_value() && *d == dict_of(*i)) << "torn dictionary file";
        return i.value_or(0);
      });
  for (const auto& e : fs::directory_iterator(server::dictionary_path().parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".broken-"), std::string::npos) << e.path();
}

TEST_F(CrashSafety, SessionToken) {
  run([](std::uint64_t i) { ASSERT_TRUE(server::save_token(versioned("token", i), "https://server.test")); },
      [] {
        auto token = server::load_token();
        EXPECT_TRUE(token.has_value()) << "the session token does not read back";
        auto i = token ? index_of("token", *token) : std::nullopt;
        EXPECT_TRUE(i.has_value()) << "torn session token";
        return i.value_or(0);
      });
  // Signing out leaves no copy of the token behind, not even from a write that was cut short.
  server::delete_session();
  for (const auto& e : fs::directory_iterator(server::session_token_path().parent_path()))
    EXPECT_EQ(e.path().filename().string().find("session_token"), std::string::npos) << e.path();
}

TEST_F(CrashSafety, TranscriptLog) {
  auto entry_of = [](std::uint64_t i) {
    // Long lines: the more pages a write spans, the likelier the kill lands inside it.
    return TranscriptEntry{i, "en", "mai-transcribe-2", versioned("text", i, 100000), i, std::nullopt};
  };
  auto entries_are = [&](const std::vector<TranscriptEntry>& entries, std::uint64_t n) {
    EXPECT_EQ(entries.size(), n);
    for (std::size_t k = 0; k < std::min<std::size_t>(entries.size(), n); ++k)
      EXPECT_EQ(entries[k], entry_of(k + 1)) << "entry " << k + 1;
  };
  // Version k of the log is its first k entries, each on a whole line; every round starts empty.
  // The system may cut an append short on SIGKILL: the cut-short line may only be the start of
  // the next entry's line, it never hides an entry, and the next append still reads.
  // The writer stops after kMostAppends entries and waits for its kill there, so the log stays a
  // few hundred KiB however many appends a busy machine lets through before the kill lands.
  constexpr std::uint64_t kMostAppends = 8;
  int cut_short = 0;
  run(
      [&](std::uint64_t i) {
        if (i == 0) transcript_log::clear();
        else if (i <= kMostAppends) transcript_log::append(entry_of(i));
        else for (;;) ::pause();
      },
      [&] {
        auto read = files::read_file(transcript_log::transcript_file_path(), transcript_log::kMaxFileBytes);
        EXPECT_TRUE(read || read.error().kind == files::ReadError::NotFound) << (read ? "" : read.error().message);
        const std::string all = read.value_or("");
        const auto whole = all.empty() ? 0 : all.rfind('\n') + 1;
        std::uint64_t lines = 0;
        for (std::size_t at = 0; at < whole; ++at) lines += all[at] == '\n';
        entries_are(transcript_log::read(), lines);
        if (whole < all.size()) {
          ++cut_short;
          EXPECT_TRUE((entry_of(lines + 1).to_line() + "\n").starts_with(all.substr(whole)))
              << "the end of the log is not the start of the next entry";
          transcript_log::append(entry_of(lines + 1));
          auto after = transcript_log::read();
          EXPECT_EQ(after.size(), lines + 1);
          if (!after.empty()) {
            EXPECT_EQ(after.back(), entry_of(lines + 1)) << "the append after a cut-short one";
          }
        }
        return lines;
      },
      true);
  std::printf("appends cut short by the kill: %d of %d\n", cut_short, kRounds);
}

}  // namespace
}  // namespace voxlane
