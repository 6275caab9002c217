/*
 * Pins how transcript entries become JSON lines and are read back, and how the log that holds them
 * is appended to, read, measured, pruned and deleted. The plain tests work on values alone. The
 * fixture tests put a log file, or something else under its name, into the data folder, call the
 * functions and then compare the file's bytes, the folder listing and the captured log messages.
 * Which file is used depends on the stored email, which the last part of the tests varies.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "common/clock.h"
#include "store/transcript_log.h"
#include "store_fixture.h"

namespace voxlane {
namespace {

namespace fs = std::filesystem;
namespace tl = transcript_log;
using testing::StoreTest;

// One day in milliseconds, the unit of the entries' timestamps: 24 * 60 * 60 * 1000.
constexpr std::uint64_t kDay = 86'400'000;

class TranscriptLogTest : public StoreTest {
 protected:
  // Asked for anew on each use, because the path changes when the email provider gives another
  // address.
  fs::path log_file() const { return tl::transcript_file_path(); }
  // Equal arguments give equal entries, so a test can write entry(3) and later compare what was
  // read with a fresh entry(3). Both timings are unset and therefore do not appear in the line.
  static TranscriptEntry entry(std::uint64_t ts, std::string text = "hello") {
    return TranscriptEntry{ts, "en", "mai-transcribe-2", std::move(text), std::nullopt, std::nullopt};
  }
};

TEST(TranscriptEntryForm, LineForm) {
  struct Case {
    TranscriptEntry e;
    std::string line;
  };
  // The first large number is the highest 64-bit unsigned value and has to survive the round trip
  // exactly, which a double could not hold. A latency of 0 is still written, because a key is left
  // out when its value is unset, not when it is zero. Control characters are escaped, while other
  // non-ASCII text stays as UTF-8.
  const std::vector<Case> cases = {
      {{1, "en", "unknown", "hi", std::nullopt, std::nullopt}, R"({"ts":1,"lang":"en","model":"unknown","text":"hi"})"},
      {{18446744073709551615u, "de", "m", "x", 5, 7},
       R"({"ts":18446744073709551615,"lang":"de","model":"m","text":"x","total_ms":5,"stt_latency_ms":7})"},
      {{2, "fr", "m", "a", std::nullopt, 0}, R"({"ts":2,"lang":"fr","model":"m","text":"a","stt_latency_ms":0})"},
      {{3, "fr", "m", "line\nbreak \"q\" \\ \t\b\f\r\x01\x1f ünïcödé 日本", 9, std::nullopt},
       "{\"ts\":3,\"lang\":\"fr\",\"model\":\"m\",\"text\":\"line\\nbreak \\\"q\\\" \\\\ \\t\\b\\f\\r\\u0001\\u001f "
       "ünïcödé 日本\",\"total_ms\":9}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_line(), c.line);
    EXPECT_EQ(TranscriptEntry::from_line(c.line), c.e) << c.line;
  }
}

TEST(TranscriptEntryForm, ReaderRules) {
  // Holds the three required text keys, so that most rows below differ only in the timestamp or in
  // what follows.
  const std::string base = R"("lang":"en","model":"m","text":"t")";
  struct Case {
    std::string line;
    bool accepted;
  };
  // A timestamp must be written as a plain unsigned integer: 1e3 is refused although its value is
  // whole, and 18446744073709551616 is one more than 64 bits can hold. null passes for the two
  // optional timings but not for text. Any repeated key spoils the line, even the unknown "x".
  // White space around the object is allowed, so a line ending in a carriage return is still read.
  const std::vector<Case> cases = {
      {"{\"ts\":1," + base + "}", true},
      {"  \t{\"ts\":1," + base + "} \r\n", true},
      {"{" + base + ",\"ts\":1}", true},  // any key order
      {"{\"ts\":1," + base + ",\"total_ms\":null,\"stt_latency_ms\":null}", true},
      {"{\"ts\":1," + base + ",\"extra\":[1,{\"a\":null}],\"more\":\"x\"}", true},
      {"{\"ts\":-1," + base + "}", false},
      {"{\"ts\":1.5," + base + "}", false},
      {"{\"ts\":1e3," + base + "}", false},
      {"{\"ts\":18446744073709551616," + base + "}", false},
      {"{\"ts\":\"1\"," + base + "}", false},
      {R"({"ts":1,"lang":"en","model":"m"})", false},
      {R"({"ts":1,"lang":"en","model":"m","text":null})", false},
      {R"({"ts":1,"lang":"en","model":7,"text":"t"})", false},
      {"{\"ts\":1," + base + ",\"ts\":2}", false},
      {"{\"ts\":1," + base + ",\"x\":1,\"x\":2}", false},
      {"{\"ts\":1," + base + "}x", false},
      {"{\"ts\":1," + base + "}{}", false},
      {"{\"ts\":1," + base + ",\"total_ms\":-5}", false},
      {"{\"ts\":1," + base + ",\"stt_latency_ms\":\"5\"}", false},
      {"{\"ts\":1," + base + ",\"extra\":[1,}", false},
      {"[1]", false},
      {"{\"ts\":1,\"lang\":\"en\",\"model\":\"m\",\"text\":\"\xff\"}", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TranscriptEntry::from_line(c.line).has_value(), c.accepted) << c.line;
}

TEST_F(TranscriptLogTest, MissingFileIsQuietEverywhere) {
  EXPECT_TRUE(tl::read().empty());
  EXPECT_EQ(tl::file_size(), 0u);
  tl::prune(30);
  tl::clear();
  tl::delete_for_email("a@b.c");
  // None of these calls may create the folder as a side effect; only an append has a reason to.
  EXPECT_FALSE(fs::exists(tl::transcripts_dir()));
  EXPECT_TRUE(log::captured().empty());
}

TEST_F(TranscriptLogTest, AppendReadAndSize) {
  TranscriptEntry with_times = entry(20, "two\nlines");
  with_times.total_ms = 1200;
  with_times.stt_latency_ms = 300;
  tl::append(entry(10));
  tl::append(with_times);
  const std::string text = read_text(log_file());
  // The line feed inside "two\nlines" is escaped in the JSON, so each entry stays on one physical
  // line.
  EXPECT_EQ(text, entry(10).to_line() + "\n" + with_times.to_line() + "\n");
  // Transcripts are private: only the owner may read or write the file, or list and enter its
  // folder.
  EXPECT_EQ(mode_of(log_file()), 0600u);
  EXPECT_EQ(mode_of(tl::transcripts_dir()), 0700u);
  EXPECT_EQ(tl::file_size(), text.size());
  EXPECT_EQ(tl::read(), (std::vector<TranscriptEntry>{entry(10), with_times}));
  EXPECT_EQ(tl::to_json_array(tl::read()), "[" + entry(10).to_line() + "," + with_times.to_line() + "]");
}

TEST_F(TranscriptLogTest, ReaderSkipsBadLinesAndKeepsReading) {
  // Each bad line fails for its own reason: negative timestamp, no text, timestamp given twice,
  // words after the object, bytes that are not UTF-8. None of them may stop the reader before
  // entries 6 and 7.
  write_text(
      log_file(),
      entry(1).to_line() + "\r\n" + "\n   \t\n" + "{\"ts\":-2,\"lang\":\"en\",\"model\":\"m\",\"text\":\"t\"}\n" +
          "{\"ts\":3,\"lang\":\"en\",\"model\":\"m\"}\n" +
          "{\"ts\":4,\"ts\":4,\"lang\":\"en\",\"model\":\"m\",\"text\":\"t\"}\n" + entry(5).to_line() + " trailing\n" +
          "\xff\xfe\n" + entry(6).to_line() + "\n" + entry(7).to_line());  // last line without a line feed
  const auto got = tl::read();
  EXPECT_EQ(got, (std::vector<TranscriptEntry>{entry(1), entry(6), entry(7)}));
}

TEST_F(TranscriptLogTest, AppendAfterALineCutShortStartsALineOfItsOwn) {
  // What a writer killed inside its write leaves: the start of a line without its line feed.
  const std::string cut = entry(2).to_line().substr(0, 17);
  write_text(log_file(), entry(1).to_line() + "\n" + cut);
  tl::append(entry(3));
  tl::append(entry(4));
  // Entry 3 gets a line feed in front of it because the file did not end in one. Without it the
  // entry would be glued to the fragment and lost with it. Entry 4 finds a finished line and adds
  // nothing extra.
  EXPECT_EQ(read_text(log_file()),
            entry(1).to_line() + "\n" + cut + "\n" + entry(3).to_line() + "\n" + entry(4).to_line() + "\n");
  EXPECT_EQ(tl::read(), (std::vector<TranscriptEntry>{entry(1), entry(3), entry(4)}));
}

TEST_F(TranscriptLogTest, CutoffIsInclusive) {
  for (std::uint64_t ts : {100, 200, 300}) tl::append(entry(ts));
  auto ts_of = [](const std::vector<TranscriptEntry>& v) {
    std::vector<std::uint64_t> out;
    for (auto& e : v) out.push_back(e.ts);
    return out;
  };
  // An entry stamped exactly at the cutoff is kept; one millisecond later it is dropped.
  EXPECT_EQ(ts_of(tl::read(200)), (std::vector<std::uint64_t>{200, 300}));
  EXPECT_EQ(ts_of(tl::read(201)), (std::vector<std::uint64_t>{300}));
  EXPECT_EQ(ts_of(tl::read(0)), (std::vector<std::uint64_t>{100, 200, 300}));
}

TEST(TranscriptCutoff, SaturatesAtZero) {
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    std::uint64_t days;
    std::int64_t now;
    std::uint64_t want;
  };
  // 1,700,000,000,000 / 86,400,000 is about 19675.9, so 19675 days back is still after the epoch
  // and 19676 would fall before it. The row with max / kDay + 1 is the smallest day count whose
  // product overflows. Wrapped around, that product would be less than one day, and the cutoff
  // would land close to now and discard nearly the whole log instead of keeping all of it.
  const std::vector<Case> cases = {
      {30, now, static_cast<std::uint64_t>(now) - 30 * kDay},
      {0, now, static_cast<std::uint64_t>(now)},
      {19675, now, static_cast<std::uint64_t>(now) - 19675 * kDay},  // just inside 1970
      {19676, now, 0},                                               // more days than have passed
      {std::numeric_limits<std::uint64_t>::max(), now, 0},           // the product would wrap
      {std::numeric_limits<std::uint64_t>::max() / kDay + 1, now, 0},
      {1, 0, 0},
      {1, -5, 0},  // clock before the epoch
      {0, -5, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(tl::cutoff_for_days(c.days, c.now), c.want) << c.days << " " << c.now;
  // The short form reads the clock itself, so its result can only be held between readings taken
  // before and after the call.
  const auto before = static_cast<std::uint64_t>(now_ms());
  const std::uint64_t cutoff = tl::cutoff_for_days(7);
  const auto after = static_cast<std::uint64_t>(now_ms());
  EXPECT_GE(cutoff, before - 7 * kDay);
  EXPECT_LE(cutoff, after - 7 * kDay);
}

TEST_F(TranscriptLogTest, PruneKeepsRecentEntriesAndDropsEverythingElse) {
  const auto now = static_cast<std::uint64_t>(now_ms());
  // Prune writes kept entries anew from their parsed form and does not copy the old bytes, so the
  // null timing and the unknown key are gone afterwards.
  const std::string kept_with_extras = "{\"ts\":" + std::to_string(now - kDay) +
                                       ",\"lang\":\"en\",\"model\":\"m\",\"text\":\"t\",\"total_ms\":null,"
                                       "\"seventh\":[1,2]}";
  write_text(log_file(), entry(now - 31 * kDay).to_line() + "\n" + "garbage\n\n" + kept_with_extras + "\n" +
                             entry(now - 29 * kDay).to_line() + "\n");
  tl::prune(30);
  EXPECT_EQ(read_text(log_file()), "{\"ts\":" + std::to_string(now - kDay) +
                                       ",\"lang\":\"en\",\"model\":\"m\",\"text\":\"t\"}\n" +
                                       entry(now - 29 * kDay).to_line() + "\n");
  // The listing would also show a temporary file left beside the log.
  EXPECT_EQ(files_in(tl::transcripts_dir()), std::vector<std::string>{"transcripts.jsonl"});
  EXPECT_TRUE(log::captured().empty());

  // All entries too old: an empty file of the same name stays.
  write_text(log_file(), entry(1).to_line() + "\n");
  tl::prune(30);
  EXPECT_TRUE(fs::exists(log_file()));
  EXPECT_EQ(read_text(log_file()), "");
  EXPECT_EQ(mode_of(log_file()), 0600u);
}

TEST_F(TranscriptLogTest, PruneFailuresLeaveTheLogUntouched) {
  // The temporary file cannot be created (a folder holds its name).
  const std::string content = entry(1).to_line() + "\n";
  // The entry is far older than 30 days, so a prune that went through would empty the file.
  // Unchanged content therefore shows that it gave up.
  write_text(log_file(), content);
  // The temporary name ends in the process id, which lets the test occupy it beforehand.
  const fs::path tmp = tl::transcripts_dir() / ("transcripts.jsonl.tmp." + std::to_string(::getpid()));
  fs::create_directory(tmp);
  tl::prune(30);
  EXPECT_EQ(read_text(log_file()), content);
  auto lines = lines_with("error|voxlane_lib::transcript_log|Failed to prune transcript log: create tmp: ");
  EXPECT_EQ(lines.size(), 1u);
  fs::remove(tmp);

  // A temporary file left over by an earlier run of this process is truncated and reused.
  write_text(tmp, "stale stale stale stale stale stale stale stale stale stale stale\n");
  tl::prune(30);
  // The pruned log is empty here, so any stale byte that outlived the truncation would show.
  EXPECT_EQ(read_text(log_file()), "");
  EXPECT_EQ(files_in(tl::transcripts_dir()), std::vector<std::string>{"transcripts.jsonl"});
}

TEST_F(TranscriptLogTest, PruneAbortsOnAReadErrorInsteadOfShorteningTheLog) {
  // The log's name is taken by a folder: opening works, reading fails.
  fs::create_directories(log_file());
  // A read error has to end the prune before the log is replaced. Taken for the end of the file,
  // it would leave a log with only the entries read so far, here none.
  tl::prune(30);
  EXPECT_TRUE(fs::is_directory(log_file()));
  EXPECT_EQ(lines_with("error|voxlane_lib::transcript_log|Failed to prune transcript log: read: ").size(), 1u);
  EXPECT_EQ(files_in(tl::transcripts_dir()), std::vector<std::string>{"transcripts.jsonl"});
}

// Something at the log's name that cannot be opened or is no regular file: no call blocks, prune
// keeps it instead of replacing it with an empty log, and append writes nothing into it.
TEST_F(TranscriptLogTest, ALogThatCannotBeOpenedIsKeptAndNothingBlocks) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  // Opening a fifo for reading normally waits until a writer appears, so an open that blocks would
  // show up as a test that hangs.
  const std::vector<Case> cases = {
      {"socket",
       [](const fs::path& p) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
         // bind creates the socket's entry in the folder, and closing the descriptor does not
         // remove it.
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"unreadable file",
       [](const fs::path& p) {
         write_text(p, entry(now_ms()).to_line() + "\n");
         // Replaces all permissions: the owner can still write to the file but no longer read it.
         fs::permissions(p, fs::perms::owner_write);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == std::string("unreadable file") && ::geteuid() == 0) continue;  // root reads it anyway
    fs::remove_all(tl::transcripts_dir());
    fs::create_directories(tl::transcripts_dir());
    c.make(log_file());
    // Looks at the folder entry without opening it, so the check itself cannot block on the fifo.
    // The size is taken for a regular file only, since the other kinds have none to ask for.
    const auto type = fs::symlink_status(log_file()).type();
    const auto size = type == fs::file_type::regular ? fs::file_size(log_file()) : 0;
    // The counts below expect exactly one message per case, so messages from the case before must
    // go first.
    log::clear_captured();
    tl::prune(30);
    EXPECT_EQ(fs::symlink_status(log_file()).type(), type);
    EXPECT_EQ(lines_with("error|voxlane_lib::transcript_log|Failed to prune transcript log: read: ").size(), 1u);
    EXPECT_EQ(files_in(tl::transcripts_dir()), std::vector<std::string>{"transcripts.jsonl"});
    // The unreadable file can still be written to, so the append refusal below applies only to the
    // socket and the fifo.
    if (type == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(log_file()), size);
      continue;
    }
    EXPECT_TRUE(tl::read().empty());
    tl::append(entry(1));
    EXPECT_EQ(lines_with("error|voxlane_lib::transcript_log|Failed to append transcript log: open: ").size(), 1u);
  }
}

// Reading is linear in the file's size, and a line too long to be one of ours is skipped whole,
// whether it is garbage or a well-formed entry.
TEST_F(TranscriptLogTest, OverlongLinesAreSkipped) {
  // 1 MiB, or 1,048,576 bytes, is the longest line the reader accepts, not counting the line feed.
  constexpr std::size_t kMax = 1 << 20;
  // An entry with empty text measures the fixed part of a line, and sized() fills the rest with
  // "x". This works out exactly for one-digit timestamps only, because a longer number would
  // lengthen the fixed part.
  const std::string padding = entry(5, "").to_line();
  const auto sized = [&](std::uint64_t ts, std::size_t bytes) {
    return entry(ts, std::string(bytes - padding.size(), 'x')).to_line();
  };
  // If the sizes were off, the rows at the bound and one byte over it would prove nothing.
  ASSERT_EQ(sized(5, kMax).size(), kMax);
  write_text(log_file(), entry(1).to_line() + "\n" +              //
                             sized(5, kMax) + "\n" +              // at the bound: kept
                             sized(5, kMax + 1) + "\n" +          // one byte over: skipped
                             std::string(3 * kMax, '{') + "\n" +  // long garbage
                             entry(2).to_line() + "\n" +          //
                             sized(5, kMax + 1));                 // unterminated last line
  const auto got = tl::read();
  // Stops here on a wrong count, because the lines below index into the result.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], entry(1));
  EXPECT_EQ(got[1].text.size(), kMax - padding.size());
  EXPECT_EQ(got[2], entry(2));
}

// A log past the bound (a sparse 64 GiB file among them) is refused by its size at once: prune
// leaves it as it is and says why, and a read gives nothing.
TEST_F(TranscriptLogTest, ALogPastTheBoundIsRefusedUnread) {
  for (const std::uint64_t size : {tl::kMaxFileBytes + 1, std::uint64_t{64} << 30}) {
    SCOPED_TRACE(size);
    fs::create_directories(tl::transcripts_dir());
    write_text(log_file(), entry(now_ms()).to_line() + "\n");
    // Growing the file adds zero bytes after a valid, recent entry. That entry could be read, so
    // an empty result below comes from the size check and not from a lack of good lines.
    fs::resize_file(log_file(), size);
    log::clear_captured();
    tl::prune(30);
    EXPECT_EQ(fs::file_size(log_file()), size);
    const std::string why =
        "too large: " + std::to_string(size) + " bytes (at most " + std::to_string(tl::kMaxFileBytes) + " are read)";
    EXPECT_EQ(lines_with("error|voxlane_lib::transcript_log|Failed to prune transcript log: read: " + why).size(), 1u);
    EXPECT_TRUE(tl::read().empty());
    // A read reports the same reason as prune, but as a warning, and returns normally.
    EXPECT_EQ(lines_with("warning|voxlane_lib::transcript_log|Transcript log read stopped early: " + why).size(), 1u);
    EXPECT_EQ(files_in(tl::transcripts_dir()), std::vector<std::string>{"transcripts.jsonl"});
  }
}

TEST_F(TranscriptLogTest, AppendFailureIsLogged) {
  // With a plain file under the folder's name, the folder cannot be created and the append has
  // nowhere to write.
  write_text(paths::roaming_dir() / "transcripts", "a file where the folder should be");
  tl::append(entry(1));
  EXPECT_EQ(lines_with("error|voxlane_lib::transcript_log|Failed to append transcript log: ").size(), 1u);
}

TEST_F(TranscriptLogTest, PerUserFileFollowsTheStoredEmail) {
  std::optional<std::string> email;
  // The provider captures the variable by reference, so assigning to email below switches the log
  // without registering a provider again.
  tl::set_email_provider([&] { return email; });
  EXPECT_EQ(log_file(), tl::transcripts_dir() / "transcripts.jsonl");
  tl::append(entry(1, "anonymous"));

  struct Case {
    std::string email;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"a.b-c@x.com", "transcripts-a.b-c_x.com.jsonl"},
      {"a+b@x.com", "transcripts-a_b_x.com.jsonl"},
      {"a_b@x.com", "transcripts-a_b_x.com.jsonl"},      // same file as the line above
      {"jürgen@ä.de", "transcripts-j_rgen__.de.jsonl"},  // one "_" per character, not per byte
      {" x@y ", "transcripts-_x_y_.jsonl"},              // used as stored, untrimmed
  };
  for (const auto& c : cases) {
    email = c.email;
    EXPECT_EQ(log_file().filename(), c.file) << c.email;
  }

  email = "a+b@x.com";
  tl::append(entry(2, "user"));
  email = "a_b@x.com";
  EXPECT_EQ(tl::read(), (std::vector<TranscriptEntry>{entry(2, "user")}));
  email.reset();  // sign-out switches back without a restart
  EXPECT_EQ(tl::read(), (std::vector<TranscriptEntry>{entry(1, "anonymous")}));

  // The deletion goes by the address passed in, not by the provider, which returns no email at
  // this point.
  tl::delete_for_email("a+b@x.com");
  const fs::path user_file = tl::transcripts_dir() / "transcripts-a_b_x.com.jsonl";
  EXPECT_FALSE(fs::exists(user_file));
  EXPECT_EQ(lines_with("info|voxlane_lib::transcript_log|Transcripts deleted: " + user_file.string()).size(), 1u);
  EXPECT_TRUE(fs::exists(tl::transcripts_dir() / "transcripts.jsonl"));  // the unnamed log stays

  // clear, by contrast, removes the log of the current user, which is now the unnamed one.
  tl::clear();
  EXPECT_FALSE(fs::exists(tl::transcripts_dir() / "transcripts.jsonl"));
  EXPECT_EQ(tl::file_size(), 0u);
}

TEST_F(TranscriptLogTest, DeleteFailureIsAWarning) {
  // A non-empty folder under the user's file name cannot be unlinked.
  const fs::path user_file = tl::transcripts_dir() / "transcripts-x_y.jsonl";
  write_text(user_file / "inside", "x");
  tl::delete_for_email("x@y");
  EXPECT_EQ(
      lines_with("warning|voxlane_lib::transcript_log|Transcripts delete failed (" + user_file.string() + "): ").size(),
      1u);
}

}  // namespace
}  // namespace voxlane
