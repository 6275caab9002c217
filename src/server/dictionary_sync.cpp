/*
 * Moves the dictionary between the local file and the server, in both directions. A pull fetches
 * the list and offers it to the store, which decides whether it may replace the local file; if
 * unconfirmed edits are pending, or the server has no list yet, the pull turns into a push. A push
 * sends a snapshot of the file and, on a 2xx answer, tells the store which edit that snapshot
 * reached. Two atomics fold overlapping pushes into one running sender, and a counter under a
 * mutex lets a caller wait for the detached push threads.
 */
#include "server/dictionary_sync.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/json.h"
#include "common/log.h"
#include "common/thread.h"
#include "server/dictionary_store.h"
#include "server/http.h"
#include "server/session_store.h"
#include "store/config.h"

namespace voxlane::server {
namespace {

constexpr const char* kTarget = "voxlane_lib::dictionary";
constexpr std::chrono::milliseconds kTimeout{10000};

std::atomic<bool> g_push_busy{false};    // a push is running
std::atomic<bool> g_push_wanted{false};  // a push was asked for and has not been sent yet

// Guards g_threads, the number of background pushes started and not yet ended.
std::mutex g_threads_mu;
std::condition_variable g_threads_cv;
int g_threads = 0;

HttpRequest dictionary_request(const Config& cfg, const std::string& token, const char* method) {
  HttpRequest r;
  r.method = method;
  r.url = server_url_for(cfg.api.server_url, "/dictionary");
  r.headers = {{"Authorization", "Bearer " + token}};
  r.timeout = kTimeout;
  r.shared_client = false;
  return r;
}

// One PUT of the list as the file holds it now.
void push_once() {
  const Config cfg = Config::load();
  // Background work: a locked keyring is not asked to unlock for it.
  SessionRead read;
  // `read` goes to end_session_if_unchanged after a 401, which ties the sign-out to the session
  // this request used.
  const auto token = token_for_request(KeyringPrompt::DontAsk, cfg.api.server_url, {}, &read);
  if (!token) return;
  const DictionarySnapshot snap = snapshot_dictionary();
  if (snap.unreadable) {
    // The empty list that stands in for it is not the user's: the server keeps what it has.
    log::get(kTarget)->warn("Dictionary sync: the local dictionary cannot be read, nothing pushed");
    return;
  }
  HttpRequest r = dictionary_request(cfg, *token, "PUT");
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = json::dump(snap.dict.to_server_json());
  auto res = send(r);
  auto log = log::get(kTarget);
  if (!res) {
    log->warn("Dictionary sync: push request failed: {}", res.error().message);
  } else if (res->status >= 200 && res->status <= 299) {
    // Path and count come from the snapshot, not from the present state. If the list was sent at
    // edit 5 and edit 6 is saved during the request, only 5 is confirmed and 6 still waits for its
    // own push.
    note_dictionary_pushed(snap.path, snap.edits);
    log->info("Dictionary sync: pushed {} entries to server", snap.dict.entries.size());
  } else if (res->status == 401) {
    log->warn("Dictionary sync: 401 on push, clearing local token");
    end_session_if_unchanged(read);
  } else {
    log->warn("Dictionary sync: push failed with status {}", status_text(res->status));
  }
}

}  // namespace

// Only the caller that takes the busy flag sends; others return at once and leave their wish in
// g_push_wanted. The wish is cleared before push_once reads the file, so an edit saved during a
// request leads to one more PUT.
void push_dictionary() {
  g_push_wanted.store(true);
  // Whoever holds the busy flag sends every push asked for until none is wanted; a push asked for
  // between the last check and the release is picked up by the loop's second look.
  while (g_push_wanted.load() && !g_push_busy.exchange(true)) {
    while (g_push_wanted.exchange(false)) push_once();
    g_push_busy.store(false);
  }
}

void pull_dictionary() {
  auto log = log::get(kTarget);
  const Config cfg = Config::load();
  SessionRead read;
  const auto token = token_for_request(KeyringPrompt::DontAsk, cfg.api.server_url, {}, &read);
  if (!token) {
    log->debug("Dictionary sync: no token, skipping pull");
    return;
  }
  auto res = send(dictionary_request(cfg, *token, "GET"));
  if (!res) {
    log->warn("Dictionary sync: pull request failed: {}", res.error().message);
    return;
  }
  if (res->status == 401) {
    log->warn("Dictionary sync: 401 from server, clearing local token");
    end_session_if_unchanged(read);
    return;
  }
  if (res->status < 200 || res->status > 299) {
    log->warn("Dictionary sync: pull failed with status {}", status_text(res->status));
    return;
  }
  // send() also returns a 2xx answer whose body broke off, so this has to be checked before the
  // body is parsed.
  if (res->body_error) {
    log->warn("Dictionary sync: failed to parse response: {}", *res->body_error);
    return;
  }
  auto value = json::parse(res->body);
  if (!value) {
    log->warn("Dictionary sync: failed to parse response: {}", value.error());
    return;
  }
  if (!value->is_object() || !value->contains("entries") || !(*value)["entries"].is_array()) return;
  const auto& entries = (*value)["entries"];
  // An empty list with a string `updated_at` is a real state of the account and goes on to replace
  // the local one. Without it the server has no list yet, and the local list is sent up instead.
  if (entries.empty() && !(value->contains("updated_at") && (*value)["updated_at"].is_string())) {
    if (replace_broken_dictionary_with_empty()) {
      log->info("Dictionary sync: server empty and the local dictionary broken, starting from the empty list");
      return;
    }
    log->info("Dictionary sync: server empty, seeding with local dictionary");
    push_dictionary();
    return;
  }
  Dictionary dict;
  for (const auto& item : entries)
    if (auto e = DictionaryEntry::from_server_json(item)) dict.entries.push_back(std::move(*e));
  switch (replace_dictionary_from_server(dict)) {
    case Replacement::Replaced: break;
    case Replacement::LocalEditsPending:
      log->info("Dictionary sync: local edits not yet on the server, pushing them instead of pulling");
      push_dictionary();
      return;
    case Replacement::NotWritten:
      log->warn("Dictionary sync: the server's list was not saved locally; the next pull tries again");
      return;
  }
  log->info("Dictionary sync: pulled {} entries from server", dict.entries.size());
}

void start_background_push() {
  {
    // Counted before the thread starts: a wait that follows at once already sees this push.
    std::lock_guard lk(g_threads_mu);
    ++g_threads;
  }
  threads::start("dictionary-push", [] {
    // An exception leaving this block would skip the decrement below, and
    // wait_for_background_pushes would block for good.
    try {
      push_dictionary();
    } catch (const std::exception& e) {
      log::get(kTarget)->error("Dictionary push thread failed: {}", e.what());
    } catch (...) {
      log::get(kTarget)->error("Dictionary push thread failed");
    }
    std::lock_guard lk(g_threads_mu);
    --g_threads;
    g_threads_cv.notify_all();
  }).detach();
}

void wait_for_background_pushes() {
  std::unique_lock lk(g_threads_mu);
  g_threads_cv.wait(lk, [] { return g_threads == 0; });
}

}  // namespace voxlane::server
