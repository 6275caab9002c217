#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/files.h"
#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "support/child.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace voxlane;

TEST(CodedError, JoinsKeyAndArgumentsWithPipesReplaced) {
  struct Case {
    std::string key;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"error.recording_failed", {}, "err:error.recording_failed"},
      {"error.server_error", {"500"}, "err:error.server_error|500"},
      {"error.x", {"a|b", "", "c"}, "err:error.x|a/b||c"},
  };
  for (const auto& c : cases) EXPECT_EQ(coded_error(c.key, c.args), c.want) << c.key;
}

TEST(TruncateChars, CountsCharactersNotBytes) {
  struct Case {
    std::string in;
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"hello", 10, "hello"},
      {"", 5, ""},
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},                             // é is one character
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x81", 1, "\xf0\x9f\x98\x80"},  // emoji, 4 bytes
      {"ab\xff"
       "cd",
       3, "ab\xff"},            // a stray byte counts as one
      {"\xe2\x82", 1, "\xe2"},  // truncated sequence: byte by byte
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.in, c.n), c.want) << c.in;
}

// One U+FFFD per maximal ill-formed subpart; the same decoding feeds the Latin-1 of the X
// clipboard's STRING target.
TEST(Utf8, ValidityReplacementAndLatin1) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
    std::string latin1;
  };
  const Case cases[] = {
      {"", true, "", ""},
      {"h\xc3\xa9\xc2\x85", true, "h\xc3\xa9\xc2\x85", "h\xe9\x85"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xe2\x82\xac\xf0\x9f\x98\x80", "??"},  // beyond Latin-1
      {"\xc0\xaf", false, R + R, "??"},                                              // overlong '/'
      {"\xed\xa0\x80", false, R + R + R, "???"},                                     // a surrogate
      {"\xf4\x90\x80\x80", false, R + R + R + R, "????"},                            // above U+10FFFF
      {"a\xe2\x82"
       "b",
       false, "a" + R + "b", "a?b"},  // cut short: one unit
      {"\xff\xc3", false, R + R, "??"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(replace_invalid_utf8(c.in), c.lossy) << c.in;
    EXPECT_EQ(utf8_to_latin1(c.in), c.latin1) << c.in;
  }
}

TEST(TrimUnicodeSpace, WhiteSpacePropertyAtBothEndsOrTheEnd) {
  struct Case {
    std::string in;
    std::string both;
    std::string end;
  };
  const Case cases[] = {
      {"", "", ""},
      {"a b", "a b", "a b"},
      {" \t\xe3\x80\x80word\xc2\xa0 \n", "word", " \t\xe3\x80\x80word"},  // ideographic space, NBSP
      {"\xc2\x85x\xe2\x80\xa8", "x", "\xc2\x85x"},                        // NEL, line separator
      {"\xe2\x80\x83 \xe2\x80\xa9", "", ""},                              // nothing but space
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width: no space
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},  // overlong space: ill-formed, kept
      {" \xe3\x80", "\xe3\x80", " \xe3\x80"},                           // cut-short tail kept
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.in), c.both) << c.in;
    EXPECT_EQ(trim_unicode_space_end(c.in), c.end) << c.in;
  }
}

TEST(StripControlChars, DropsC0DelAndC1ButLineFeedAndTab) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text stays byte for byte", "Grüße — 東京 ✓ 🎙️", "Grüße — 東京 ✓ 🎙️"},
      {"line feed and tab stay", "a\nb\tc", "a\nb\tc"},
      {"escape sequence, bell, carriage return", "\x1b[31mred\a\r\n", "[31mred\n"},
      {"NUL does not cut the text", "before\0after"s, "beforeafter"},
      {"DEL and C1 (CSI, NEL) go",
       "a\x7f"
       "b\u009b"
       "c\u0085"
       "d",
       "abcd"},
      {"U+00A0 just above C1 stays", "a\u00a0b", "a\u00a0b"},
      {"a stray byte becomes U+FFFD, never an 8-bit control", "x\x9by\xff", "x\ufffdy\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_control_chars(c.in), c.want) << c.name;
    EXPECT_EQ(has_control_chars(c.in), c.in != c.want) << c.name;
  }
}

TEST(ReadableExcerpt, CutsLongTextsWithAnEllipsisAfterDroppingControls) {
  EXPECT_EQ(readable_excerpt("short\x1b", 10), "short");
  EXPECT_EQ(readable_excerpt("0123456789", 10), "0123456789");
  EXPECT_EQ(readable_excerpt("0123456789A", 10), "0123456789\u2026");
  EXPECT_EQ(readable_excerpt(std::string(3, '\a') + "東京東京", 2), "東京\u2026");  // characters, not bytes
}

// Every log line passes the same door: what a server or a file put into a message cannot drive the
// terminal, split the log file's lines or forge one, nor make a line of any length.
TEST(Log, LinesCarryNoControlCharactersAndAreBounded) {
  voxlane::testing::LogCapture capture;
  auto log = voxlane::log::get("voxlane_lib::test");
  log->info("answer: {}", std::string("a\x1b[2Jb\0c\u009bd\ne\r\tf", 16));
  log->info("plain {}", "Grüße");
  // Bidirectional controls and the line and paragraph separators: shown, never obeyed.
  log->info("callback e-mail {}", "\u202Eevil\u202C@x \u202A\u202B\u202D \u2066\u2067\u2068\u2069 \u200E\u200F\u061C "
                                  "a\u2028b\u2029c \u200D\u05D0");
  log->info("Transcribed: {}", "ok\n[2026-01-01 00:00:00.000] [info] [voxlane_lib] Logged out (session revoked)");
  const std::string huge(20 * 1024 * 1024, 'x');
  log->info("Transcribed: {}", huge);
  log->info("Done: {}", std::string(1990, 'a') + std::string(20, '\n') + "tail");
  log->info("{}", std::string(1999, 'a') + "東京");  // cut between characters, never inside one
  log->info("{}", std::string(1999, 'a') + "東");    // whole: 2000 characters
  EXPECT_EQ(voxlane::testing::lines_with("|voxlane_lib::test|"),
            (std::vector<std::string>{
                "info|voxlane_lib::test|answer: a[2Jbcd\\ne\\r\tf",
                "info|voxlane_lib::test|plain Grüße",
                "info|voxlane_lib::test|callback e-mail \\u202Eevil\\u202C@x \\u202A\\u202B\\u202D "
                "\\u2066\\u2067\\u2068\\u2069 \\u200E\\u200F\\u061C a\\u2028b\\u2029c \u200D\u05D0",
                "info|voxlane_lib::test|Transcribed: ok\\n[2026-01-01 00:00:00.000] [info] [voxlane_lib] Logged out "
                "(session revoked)",
                "info|voxlane_lib::test|Transcribed: " + huge.substr(0, 2000 - 13) + "\u2026 (20971533 bytes)",
                "info|voxlane_lib::test|Done: " + std::string(1990, 'a') + "\\n\\n\\n\\n\u2026 (2020 bytes)",
                "info|voxlane_lib::test|" + std::string(1999, 'a') + "東\u2026 (2005 bytes)",
                "info|voxlane_lib::test|" + std::string(1999, 'a') + "東",
            }));
}

// Past its size limit the log file rotates through its older files, so that a warning survives
// nearly all of them filled after it; only then does the oldest file go.
TEST(Log, TheFileRotatesThroughItsOlderFilesAndKeepsAWarning) {
  voxlane::testing::LogCapture capture;  // standard error stays quiet; the file is written all the same
  voxlane::testing::TempDir tmp{"log"};
  ASSERT_TRUE(voxlane::log::init_file_logging(tmp / "logs" / "voxlane.log"));
  auto log = voxlane::log::get("voxlane_lib::test");
  auto in_any_file = [&](std::string_view needle) {
    for (const auto& name : voxlane::testing::files_in(tmp / "logs"))
      if (voxlane::testing::read_text(tmp / "logs" / name).find(needle) != std::string::npos) return true;
    return false;
  };
  log->warn("The warning that matters");
  const std::string line(150, 'x');  // with its head, about 200 bytes in the file
  const std::size_t lines_per_file = voxlane::log::kFileBytes / 200;
  for (std::size_t i = 0; i < lines_per_file * (voxlane::log::kOldFiles - 5); ++i) log->info("{}", line);
  EXPECT_TRUE(in_any_file("The warning that matters"));

  for (std::size_t i = 0; i < lines_per_file * (voxlane::log::kOldFiles + 2); ++i) log->info("{}", line);
  std::vector<std::string> want{"voxlane.log"};
  for (std::size_t n = 1; n <= voxlane::log::kOldFiles; ++n) want.push_back("voxlane." + std::to_string(n) + ".log");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(voxlane::testing::files_in(tmp / "logs"), want);
  for (const auto& name : want) EXPECT_LE(fs::file_size(tmp / "logs" / name), voxlane::log::kFileBytes) << name;
  EXPECT_FALSE(in_any_file("The warning that matters"));
}

// What the start logs before the log file opens (a settings file that cannot be read, the output
// restored after a crash) is in the file when it opens, before what follows, and every line of the
// file reads "[time] [level] [target] message", the first ones too.
TEST(Log, TheFileStartsWithTheLinesLoggedBeforeItOpenedInTheUsualForm) {
  voxlane::testing::LogCapture capture;
  voxlane::testing::TempDir tmp{"log"};
  voxlane::log::get("voxlane_lib::config")->error("Config parse error: early");
  voxlane::log::get("voxlane_lib::audio")->warn("Output restored: early");
  ASSERT_TRUE(voxlane::log::init_file_logging(tmp / "logs" / "voxlane.log"));
  voxlane::log::get("voxlane_lib")->info("After the file opened");
  voxlane::log::get("voxlane_lib::new_target")->info("From a target made after it opened");
  std::vector<std::string> lines;
  std::istringstream in(voxlane::testing::read_text(tmp / "logs" / "voxlane.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const std::regex usual(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(info|warning|error)\] \[voxlane_lib(::\w+)?\] .+)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, usual)) << line;
  auto at = [&](const std::string& tail) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].ends_with(tail)) return static_cast<long>(i);
    return -1L;
  };
  const long first = at("[error] [voxlane_lib::config] Config parse error: early");
  const long second = at("[warning] [voxlane_lib::audio] Output restored: early");
  const long third = at("[info] [voxlane_lib] After the file opened");
  const long fourth = at("[info] [voxlane_lib::new_target] From a target made after it opened");
  EXPECT_GE(first, 0);
  EXPECT_GT(second, first);
  EXPECT_GT(third, second);
  EXPECT_GT(fourth, third);
  EXPECT_EQ(fourth + 1, static_cast<long>(lines.size())) << "each line once";
}

TEST(SanitizeFileComponent, ReplacesPerCharacter) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"john.doe@example.com", "john.doe_example.com"},
      {"A-z_9+tag", "A-z_9_tag"},
      {"j\xc3\xb6rg@x.de", "j_rg_x.de"},  // ö is one character: one '_'
      {"\xf0\x9f\x98\x80", "_"},
      {"../../etc", ".._.._etc"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_component(c.in), c.want) << c.in;

  // Long results are cut to a head and a hash of the whole text: distinct, and of a fixed length.
  const std::string fits(kMaxFileComponent, 'a');
  EXPECT_EQ(sanitize_file_component(fits), fits);
  const std::string a = sanitize_file_component(fits + "@x.org");
  const std::string b = sanitize_file_component(fits + "@x.net");
  const std::string c = sanitize_file_component(fits + "+x.org");  // same sanitised text as a
  EXPECT_EQ(a.size(), kMaxFileComponent);
  EXPECT_TRUE(a.starts_with(std::string(kMaxFileComponent - 17, 'a') + "-"));
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a, sanitize_file_component(fits + "@x.org"));
}

TEST(LoggableLink, MasksTheQueryAndKeepsOneLine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"voxlane://callback?nonce=n&token=secret", "voxlane://callback?***"},
      {"https://x.test/a#token=secret?b", "https://x.test/a?***"},
      {"https://x.test/a\r\nFORGED line", "https://x.test/a%0D%0AFORGED%20line"},
      {"https://x.test/\"\\\xc3\xa9", "https://x.test/%22%5C%C3%A9"},
      {"voxlane-app://localhost/dashboard.html", "voxlane-app://localhost/dashboard.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_link(c.in), c.want) << c.in;
}

TEST(Json, RefusesDeepNestingAndDumpsInvalidUtf8) {
  EXPECT_TRUE(json::parse("[[[1]]]", 3).has_value());
  EXPECT_FALSE(json::parse("[[[[1]]]]", 3).has_value());
  EXPECT_TRUE(json::parse(R"({"a":"[[[[[[["})", 2).has_value());  // brackets inside strings don't count
  EXPECT_FALSE(json::parse(std::string(100000, '['), 64).has_value());
  EXPECT_FALSE(json::parse("{bad").has_value());
  EXPECT_EQ(json::dump(json::Json("a\xff"
                                  "b")),
            "\"a\xef\xbf\xbd"
            "b\"");
}

class AtomicWrite : public ::testing::Test {
 protected:
  voxlane::testing::TempDir tmp{"files"};
  const fs::path dir = tmp.path();
  std::size_t entries() const { return std::distance(fs::directory_iterator(dir), fs::directory_iterator()); }
};

TEST_F(AtomicWrite, ReplacesContentWithPrivateMode) {
  const auto target = dir / "config.toml";
  std::ofstream(target) << "old";
  ASSERT_TRUE(files::atomic_write(target, "new content"));
  EXPECT_EQ(files::read_file(target).value(), "new content");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicWrite, FailureLeavesNoTemporaryFile) {
  const auto target = dir / "config.toml";
  fs::create_directories(target / "inner");  // a non-empty folder cannot be renamed over
  auto r = files::atomic_write(target, "data");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("rename"), std::string::npos);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(AtomicWrite, ReadDistinguishesMissingFromOtherErrors) {
  EXPECT_EQ(files::read_file(dir / "absent").error().kind, files::ReadError::NotFound);
  EXPECT_EQ(files::read_file(dir).error().kind, files::ReadError::Other);  // a folder
  // A FIFO with no writer is refused at once instead of blocking the reader.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const auto fifo = files::read_file(dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind, files::ReadError::Other);
  EXPECT_EQ(fifo.error().message, "not a regular file");
}

// A file far larger than any of ours is refused by its size, without reading it (a sparse file of
// 64 GiB, read whole, would fill the memory), also through a link; one whose size the system does
// not tell is cut off one byte past the bound.
TEST_F(AtomicWrite, ReadRefusesFilesPastItsBoundWithoutReadingThem) {
  const auto huge = dir / "huge";
  {
    std::ofstream(huge) << "x";
  }
  fs::resize_file(huge, std::uintmax_t{64} << 30);
  fs::create_symlink(huge, dir / "link");
  for (const auto& p : {huge, dir / "link"}) {
    const auto r = files::read_file(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().kind, files::ReadError::Other);
    EXPECT_EQ(r.error().message, "too large: 68719476736 bytes (at most 4194304 are read)");
  }
  std::ofstream(dir / "small") << "0123456789";
  EXPECT_EQ(files::read_file(dir / "small", 10).value(), "0123456789");
  EXPECT_EQ(files::read_file(dir / "small", 9).error().message, "too large: 10 bytes (at most 9 are read)");
  const auto proc = files::read_file("/proc/self/status", 16);  // its size reads as 0
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error().message, "too large: more than 16 bytes (at most 16 are read)");
}

// Temporary copies of a secret must not pile up hidden when writes are killed half-way; a copy
// that a living process may still be writing stays, and so does every name we do not make.
TEST_F(AtomicWrite, TemporaryNamesAreVisibleAndOnlyKilledWritersCopiesGoAtTheNextWrite) {
  const auto target = dir / ".session_token";
  const std::string own = std::to_string(::getpid());
  const std::string gone = std::to_string(voxlane::testing::ended_pid());
  const std::string parent = std::to_string(::getppid());
  EXPECT_TRUE(files::temp_name_for(target).starts_with("session_token.tmp-" + own + "-"));

  const std::vector<std::string> stale = {"session_token.tmp-" + gone + "-17", "..session_token.tmp-" + gone + "-3",
                                          ".session_token.tmp." + gone, "session_token.tmp-" + gone + "-0"};
  const std::vector<std::string> kept = {
      "session_token.tmp-" + own + "-5",       // this process's own, possibly being written
      "session_token.tmp-1-5",                 // every living process's: pid 1,
      ".session_token.tmp.1",                  //
      "..session_token.tmp-" + parent + "-2",  // and any other
      ".session_email.tmp-" + gone + "-1",     // another file's: cleaned when that one is written
      "session_token.tmp-" + gone + "-x",      // not names we make
      "session_token.tmp-" + gone,
      "session_token.tmp-0" + gone + "-1",
      "session_token.tmp-" + gone + "-01",
      ".session_token.tmp.0",
      "session_token.tmp-99999999999999999999-1",
      "notes.txt"};
  for (const auto& n : stale) std::ofstream(dir / n) << "secret";
  for (const auto& n : kept) std::ofstream(dir / n) << "x";
  ASSERT_TRUE(files::atomic_write(target, "token"));

  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::vector<std::string> want = kept;
  want.push_back(".session_token");
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

// An owned descriptor is closed exactly once, by whichever owner has it last.
TEST(UniqueFd, ClosesOnceAfterMovesAndReportsAFailedClose) {
  auto open_fd = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  files::UniqueFd held(p[1]);
  {
    files::UniqueFd a(p[0]);
    files::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    held = std::move(b);  // held's own descriptor (the write end) is closed now
    EXPECT_FALSE(open_fd(p[1]));
    EXPECT_TRUE(open_fd(p[0]));
  }
  EXPECT_TRUE(open_fd(p[0]));  // the moved-from owners closed nothing
  EXPECT_EQ(held.get(), p[0]);
  EXPECT_EQ(held.close(), 0);
  EXPECT_FALSE(open_fd(p[0]));
  EXPECT_EQ(held.close(), 0);  // nothing left to close

  files::UniqueFd stale(p[0]);  // already closed elsewhere: the close says why it failed
  EXPECT_EQ(stale.close(), EBADF);
  EXPECT_EQ(files::sys_error("close", EBADF), "close: Bad file descriptor");
}
