#include "server/dictionary_store.h"
#include "server_fixture.h"
#include "store/transcript_log.h"
#include "support/limits.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <set>

namespace fs = std::filesystem;
using namespace voxlane;
using namespace voxlane::server;
using DictionaryStore = voxlane::server::testing::ServerTest;

TEST(NormalizeTerm, FoldsWidthCaseKanaAndWhiteSpace) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"trimmed", "  Hello \t\n", "hello"},
      {"Unicode white space", "\u3000term\u00a0\u2003", "term"},
      {"full-width letters", "\uff28\uff25\uff2c\uff2c\uff2f", "hello"},
      {"ligature", "\ufb01ne", "fine"},
      {"final sigma", "\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},
      {"sigma inside a word", "\u03a3\u039f\u03a6\u0399\u0391", "\u03c3\u03bf\u03c6\u03b9\u03b1"},
      {"full lower-casing changes length", "\u0130", "i\u0307"},
      {"katakana to hiragana", "\u30ab\u30bf\u30ab\u30ca", "\u304b\u305f\u304b\u306a"},
      {"half-width katakana", "\uff76\uff80\uff76\uff85", "\u304b\u305f\u304b\u306a"},
      {"U+30F7 and the prolonged sound mark stay", "\u30f7\u30fc", "\u30f7\u30fc"},
      {"inner blanks stay", "New  York", "new  york"},
      {"blanks only", " \u3000 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_term(c.in), c.want) << c.name;
}

namespace {

bool write_proc(const char* file, const std::string& text) {
  std::ofstream f(file);
  f << text;
  f.flush();
  return static_cast<bool>(f);
}

// Runs `body` in a child process that sees `dir` as a read-only file system: a private read-only
// mount in a user namespace of its own, so that no privilege is needed. The child's exit code is
// body's; nullopt when the system gives the test no user namespace.
std::optional<int> in_read_only_folder(const fs::path& dir, const std::function<int()>& body) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return std::nullopt;
  // A remount keeps the flags the mount is locked to.
  unsigned long kept = 0;
  for (auto [st, ms] : {std::pair{ST_NOSUID, MS_NOSUID}, {ST_NODEV, MS_NODEV}, {ST_NOEXEC, MS_NOEXEC},
                        {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}})
    if (vfs.f_flag & st) kept |= ms;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    constexpr int kNoNamespace = 77;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoNamespace);
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      ::_exit(kNoNamespace);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | kept, nullptr) != 0)
      ::_exit(kNoNamespace);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WEXITSTATUS(status) == 77) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace

// On a read-only file system every edit says the save failed, and the log says only what is true:
// no marker of unconfirmed edits was there to remove (the folder answers EROFS before ENOENT).
TEST_F(DictionaryStore, AnEditInAReadOnlyFolderReportsOnlyWhatHappened) {
  ASSERT_TRUE(save_dictionary({{{"Kept", true, "manual"}}}));
  log::clear_captured();
  const auto code = in_read_only_folder(data_dir(), [] {
    const auto added = add_dictionary_entry("new", "manual");
    const auto removed = remove_dictionary_entry("Kept");
    int failures = 0;
    if (added || added.error() != "err:error.dictionary_save_failed|create tmp: Read-only file system") ++failures;
    if (removed || !removed.error().starts_with("err:error.dictionary_save_failed|")) ++failures;
    for (const auto& line : log::captured())
      if (line.find("Failed to remove") != std::string::npos) ++failures;
    if (failures)
      for (const auto& line : log::captured()) std::fprintf(stderr, "in the read-only folder: %s\n", line.c_str());
    return failures;
  });
  if (!code) GTEST_SKIP() << "no user namespace for a read-only mount";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(load_dictionary(), (Dictionary{{{"Kept", true, "manual"}}}));
}

TEST_F(DictionaryStore, AddsTrimmedTermsOnceByTheirKey) {
  // Each add says whether it added: only then is there anything to push.
  EXPECT_EQ(add_dictionary_entry("  Kubernetes ", "manual"), true);
  EXPECT_EQ(add_dictionary_entry("KUBERNETES", "manual"), false);
  EXPECT_EQ(add_dictionary_entry("\uff2b\uff55\uff42\uff45\uff52\uff4e\uff45\uff54\uff45\uff53", "manual"),
            false);  // full width
  EXPECT_EQ(add_dictionary_entry("\u30ab\u30bf", "manual"), true);
  EXPECT_EQ(add_dictionary_entry("\u304b\u305f", "synced"), false);  // hiragana of the same word
  const Dictionary d = load_dictionary();
  ASSERT_EQ(d.entries.size(), 2u);
  EXPECT_EQ(d.entries[0], (DictionaryEntry{"Kubernetes", true, "manual"}));
  EXPECT_EQ(d.entries[1], (DictionaryEntry{"\u30ab\u30bf", true, "manual"}));
}

TEST_F(DictionaryStore, BlankTermWritesNothing) {
  EXPECT_EQ(add_dictionary_entry(" \t ", "manual"), false);
  EXPECT_FALSE(fs::exists(dictionary_path()));
}

TEST_F(DictionaryStore, RemoveAndToggleMatchByKeyAndAlwaysRewrite) {
  save_dictionary({{{"Go", true, "synced"}, {"x", true, "manual"}, {"GO", false, "synced"}}});
  EXPECT_TRUE(toggle_dictionary_entry("go") == false);  // flips only the first: true -> false
  Dictionary d = load_dictionary();
  EXPECT_FALSE(d.entries[0].enabled);
  EXPECT_FALSE(d.entries[2].enabled);
  EXPECT_EQ(toggle_dictionary_entry(" GO "), true);

  fs::remove(dictionary_path());
  EXPECT_EQ(toggle_dictionary_entry("missing"), false);
  EXPECT_TRUE(fs::exists(dictionary_path()));  // written even though nothing matched
  fs::remove(dictionary_path());
  ASSERT_TRUE(remove_dictionary_entry("missing"));
  EXPECT_TRUE(fs::exists(dictionary_path()));

  save_dictionary({{{"Go", true, "synced"}, {"x", true, "manual"}, {"GO", false, "synced"}}});
  ASSERT_TRUE(remove_dictionary_entry("go"));
  d = load_dictionary();
  ASSERT_EQ(d.entries.size(), 1u);
  EXPECT_EQ(d.entries[0].term, "x");
}

TEST_F(DictionaryStore, PromptJoinsEnabledTermsInOrder) {
  EXPECT_EQ(enabled_terms_prompt(), "");
  save_dictionary({{{"A", true, "m"}, {"B", false, "m"}, {"C", true, "m"}}});
  EXPECT_EQ(enabled_terms_prompt(), "A, C");
  write_text(dictionary_path(), "[[entries]]\nterm = \"A\"\nenabled = true\n");  // no source: unreadable
  EXPECT_EQ(enabled_terms_prompt(), "");
}

TEST_F(DictionaryStore, FileFollowsTheStoredEmail) {
  EXPECT_EQ(dictionary_path(), data_dir() / "dictionary.toml");
  ASSERT_TRUE(save_email("J\u00f6rg.o-k+tag@mail.example"));
  EXPECT_EQ(dictionary_path(), data_dir() / "dictionary-J_rg.o-k_tag_mail.example.toml");

  save_dictionary({{{"mine", true, "m"}}});
  write_text(data_dir() / "dictionary.toml", "entries = []\n");
  delete_session();
  delete_dictionary_for_email("J\u00f6rg.o-k+tag@mail.example");
  EXPECT_FALSE(fs::exists(data_dir() / "dictionary-J_rg.o-k_tag_mail.example.toml"));
  EXPECT_TRUE(fs::exists(data_dir() / "dictionary.toml"));  // never the shared file
  EXPECT_EQ(log_count("info|voxlane_lib::dictionary|Dictionary deleted: "), 1);
  delete_dictionary_for_email("nobody@example.com");  // nothing there: nothing logged
  EXPECT_EQ(log_count("Dictionary delete"), 1);
}

// Addresses up to the legal 254 characters: every one keeps a valid file name of its own for its
// dictionary, its unconfirmed edits and its transcript log.
TEST_F(DictionaryStore, LongAddressesGetShortDistinctFileNames) {
  wire_session_into_store();
  const std::string local(64, 'a');
  const std::string domain = std::string(61, 'b') + "." + std::string(61, 'c') + "." + std::string(61, 'd');
  const std::string first = local + "@" + domain + ".org";  // 254 characters
  const std::string second = local + "@" + domain + ".net";
  ASSERT_EQ(first.size(), 254u);
  for (const auto& email : {first, second}) {
    ASSERT_TRUE(save_email(email));
    ASSERT_EQ(add_dictionary_entry(email.substr(email.size() - 3), "manual"), true);
    transcript_log::append({1, "en", "m", email.substr(email.size() - 3), std::nullopt, std::nullopt});
  }
  EXPECT_EQ(log_count("Unreadable dictionary file"), 0);
  EXPECT_EQ(log_count("error|"), 0);
  std::set<std::string> names;
  for (const auto& dir : {data_dir(), transcript_log::transcripts_dir()})
    for (const auto& e : fs::directory_iterator(dir)) {
      names.insert(e.path().filename().string());
      EXPECT_LE(e.path().filename().string().size(), 200u) << e.path();
    }
  for (const auto& email : {first, second}) {
    ASSERT_TRUE(save_email(email));
    ASSERT_EQ(load_dictionary().entries.size(), 1u);
    EXPECT_EQ(load_dictionary().entries[0].term, email.substr(email.size() - 3));
    ASSERT_EQ(transcript_log::read().size(), 1u);
    EXPECT_EQ(transcript_log::read()[0].text, email.substr(email.size() - 3));
    EXPECT_TRUE(names.count(dictionary_path().filename().string()));
    EXPECT_TRUE(names.count(transcript_log::transcript_file_path().filename().string()));
  }
  delete_dictionary_for_email(first);
  EXPECT_EQ(log_count("Dictionary deleted: "), 1);
  EXPECT_EQ(load_dictionary().entries.size(), 1u);  // the second address's list is untouched
}

// A file that reads but is not a dictionary counts as empty and is logged once. No edit is made
// over it: the edit of that empty list would replace the user's list, here and at the next push on
// the server. Saving a whole list (a pull) keeps the file aside as it was first.
TEST_F(DictionaryStore, AnUnusableFileRefusesEditsAndIsKeptAsideBeforeASave) {
  std::string deep = "entries = ";
  for (int i = 0; i < 2000; ++i) deep += "[";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"unclosed string", "[[entries]]\nterm = \"Grafana\nenabled = true\nsource = \"manual\"\n"},
      {"wrong type", "[[entries]]\nterm = \"precious\"\nenabled = \"yes\"\nsource = \"manual\"\n"},
      {"invalid UTF-8", "[[entries]]\nterm = \"pr\xff\xfe\"\nenabled = true\nsource = \"manual\"\n"},
      {"too deep", deep},
      {"not TOML", "entries = [[[\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    log::clear_captured();
    write_text(dictionary_path(), c.text);
    EXPECT_TRUE(load_dictionary().entries.empty());
    EXPECT_EQ(enabled_terms_prompt(), "");
    EXPECT_EQ(log_count("warning|voxlane_lib::dictionary|Dictionary file " + quoted_path(dictionary_path()) +
                        " cannot be read, so it counts as empty: "),
              1);
    const std::string refused = "err:error.dictionary_unreadable|" + dictionary_path().string() + ": ";
    for (const auto& r : {add_dictionary_entry("new", "manual"), toggle_dictionary_entry("precious")}) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(refused)) << r.error();
    }
    const auto removed = remove_dictionary_entry("precious");
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(removed.error().starts_with(refused)) << removed.error();
    EXPECT_EQ(read_text(dictionary_path()), c.text);
    EXPECT_EQ(files_in(data_dir()), std::vector<std::string>{"dictionary.toml"});  // nothing aside, no edit noted

    ASSERT_TRUE(save_dictionary({{{"server", true, "synced"}}}));
    EXPECT_EQ(load_dictionary(), (Dictionary{{{"server", true, "synced"}}}));
    int kept = 0;
    for (const auto& e : fs::directory_iterator(data_dir()))
      if (e.path().filename().string().starts_with("dictionary.toml.broken-")) {
        ++kept;
        EXPECT_EQ(read_text(e.path()), c.text);
      }
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(log_count("warning|voxlane_lib::dictionary|Kept the unreadable dictionary file as "), 1);
  }
}

// A file that could not be read at all may well hold the user's list: it is not broken. Nothing is
// written over it or moved, and the next operation reads it again.
TEST_F(DictionaryStore, AFileThatCouldNotBeReadIsLeftAloneAndReadAgainLater) {
  const fs::path file = dictionary_path();
  const fs::path elsewhere = base_ / "elsewhere.toml";
  std::optional<voxlane::testing::NoFreeDescriptors> no_descriptors;
  struct Case {
    const char* name;
    std::function<void()> block, unblock;
  };
  std::vector<Case> cases = {
      {"too many open files", [&] { no_descriptors.emplace(); }, [&] { no_descriptors.reset(); }},
      {"not a regular file",
       [&] {
         fs::rename(file, elsewhere);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       [&] {
         EXPECT_TRUE(fs::is_fifo(file));
         fs::remove(file);
         fs::rename(elsewhere, file);
       }},
  };
  if (::geteuid() != 0)  // file modes bind everyone but root
    cases.push_back({"permission denied", [&] { fs::permissions(file, fs::perms::none); },
                     [&] { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); }});
  // A link to a sparse file of 1 GiB: refused by its size, never read whole nor copied aside.
  const fs::path huge = base_ / "huge.toml";
  cases.push_back({"far too large",
                   [&] {
                     fs::rename(file, elsewhere);
                     { std::ofstream(huge) << "[[entries]]\n"; }
                     fs::resize_file(huge, std::uintmax_t{1} << 30);
                     fs::create_symlink(huge, file);
                   },
                   [&] {
                     EXPECT_EQ(fs::file_size(huge), std::uintmax_t{1} << 30);
                     fs::remove(file);
                     fs::remove(huge);
                     fs::rename(elsewhere, file);
                   }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    ASSERT_TRUE(save_dictionary({{{"Kept", true, "manual"}}}));
    const std::string stored = read_text(file);
    log::clear_captured();

    c.block();
    const bool read_empty = load_dictionary().entries.empty();
    const std::vector<DictionaryResult<bool>> edits = {add_dictionary_entry("new", "manual"),
                                                       toggle_dictionary_entry("Kept")};
    const auto removed = remove_dictionary_entry("Kept");
    const auto saved = save_dictionary({});
    c.unblock();

    EXPECT_TRUE(read_empty);
    for (const auto& r : edits) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with("err:error.dictionary_unreadable|")) << r.error();
    }
    ASSERT_FALSE(removed.has_value());
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with("err:error.dictionary_unreadable|")) << saved.error();
    if (std::string_view(c.name) == "far too large") {
      EXPECT_NE(saved.error().find("too large: 1073741824 bytes"), std::string::npos) << saved.error();
    }
    EXPECT_EQ(read_text(file), stored);
    EXPECT_EQ(files_in(data_dir()), std::vector<std::string>{"dictionary.toml"});
    EXPECT_EQ(log_count("warning|voxlane_lib::dictionary|Dictionary file " + quoted_path(file) +
                        " could not be read; it is left as it is and read again next time: "),
              1);
    // Readable again: the edit is made on the stored list.
    EXPECT_EQ(add_dictionary_entry("new", "manual"), true);
    EXPECT_EQ(load_dictionary(), (Dictionary{{{"Kept", true, "manual"}, {"new", true, "manual"}}}));
  }
}

// A write that fails (a full disk) is reported as such and leaves the file and the record of
// unconfirmed edits as they were: the edit was not made, so a pull may replace the list as before.
TEST_F(DictionaryStore, AnEditWhoseWriteFailsSaysSoAndChangesNothing) {
  ASSERT_TRUE(save_dictionary({{{"Kept", true, "manual"}}}));
  const std::string stored = read_text(dictionary_path());
  std::vector<std::string> errors;
  {
    voxlane::testing::NoFileWrites full;
    for (const auto& r : {add_dictionary_entry("new", "manual"), toggle_dictionary_entry("Kept")})
      errors.push_back(r ? std::string("done") : r.error());
    const auto removed = remove_dictionary_entry("Kept");
    errors.push_back(removed ? std::string("done") : removed.error());
  }
  for (const auto& e : errors) EXPECT_TRUE(e.starts_with("err:error.dictionary_save_failed|")) << e;
  EXPECT_EQ(read_text(dictionary_path()), stored);
  EXPECT_EQ(files_in(data_dir()), std::vector<std::string>{"dictionary.toml"});
  EXPECT_EQ(replace_dictionary_from_server({{{"server", true, "synced"}}}), Replacement::Replaced);
}
