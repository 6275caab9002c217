#include "server/session_store.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>
#include <unistd.h>

#include <libsecret/secret.h>
#include <sodium.h>

#include "common/errors.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/thread.h"
#include "server/http.h"
#include "server/session_server.h"
#include "server/util.h"
#include "store/config.h"
#include "store/toml_text.h"
#include "store/transcript_log.h"

namespace voxlane::server {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "voxlane_lib::session";
// A sealed token file: this prefix, then Base64 of nonce || secretbox(token).
constexpr std::string_view kSealedPrefix = "vxl-sealed-1:";
// A token kept in the private file only because the keyring was locked: this prefix, then the
// token. It is sealed the first time the keyring is open.
constexpr std::string_view kUnsealedPrefix = "vxl-unsealed-1:";

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.tarnwell.voxlane.SessionKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// How long the Secret Service may take to answer, and the user to answer its unlock prompt.
std::atomic<std::chrono::milliseconds> g_answer_time{std::chrono::seconds(10)};
std::atomic<std::chrono::milliseconds> g_prompt_time{std::chrono::seconds(120)};

std::string seconds_text(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

// A cancellable that cancels itself when `limit` has passed, so that no libsecret call waits for
// ever on a service that does not answer. Only for calls that cannot show a prompt: see UnlockPrompt.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    try {
      timer_ = threads::start("secret-deadline", [this, limit] {
        try {
          bool passed = false;
          {
            std::unique_lock lk(mu_);
            passed = !cv_.wait_for(lk, limit, [this] { return done_; });
          }
          if (passed) g_cancellable_cancel(cancellable_);
        } catch (const std::exception& e) {
          log::get(kTarget)->error("Keyring time limit failed: {}", e.what());
        }
      });
    } catch (const std::exception& e) {
      // Without a timer nothing would bound the call: it is given up at once instead.
      log::get(kTarget)->error("Keyring time limit could not start: {}", e.what());
      g_cancellable_cancel(cancellable_);
    }
  }
  ~Deadline() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (timer_.joinable()) timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* get() const { return cancellable_; }
  bool passed() const { return g_cancellable_is_cancelled(cancellable_); }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread timer_;
};

// Owners of the GLib objects handed out by libsecret.
struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GOwned = std::unique_ptr<T, Unref>;
struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

std::string take_message(GError* err, const std::string& fallback) {
  if (!err) return fallback;
  std::string m = err->message ? err->message : fallback;
  g_error_free(err);
  return m;
}

// The key of an item whose secret is loaded; nullopt when it is not (a locked item) or damaged.
std::optional<std::string> key_of(SecretItem* item) {
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return std::nullopt;
  const gchar* text = secret_value_get_text(value);
  std::optional<std::string> key = text ? detail::from_base64(text) : std::nullopt;
  secret_value_unref(value);
  if (key && key->size() != crypto_secretbox_KEYBYTES) {
    sodium_memzero(key->data(), key->size());
    key.reset();
  }
  return key;
}

int millis(std::chrono::milliseconds d) {
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(d.count(), std::numeric_limits<int>::max()));
}

// An object a prompt unlocks (a collection or an item) and the interface that says whether it is
// locked.
struct Lockable {
  std::string path;
  const char* iface;
};

// Whether every one of `objects` is unlocked now, asked without a prompt. An object the service does
// not answer for counts as locked.
bool all_unlocked(GDBusConnection* conn, const std::vector<Lockable>& objects) {
  for (const auto& o : objects) {
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.secrets", o.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", o.iface, "Locked"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        millis(g_answer_time.load()), nullptr, nullptr);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool locked = !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    if (locked) return false;
  }
  return true;
}

// The keyring's unlock prompt, asked for over D-Bus. A prompt the user may be looking at is never
// cancelled: dismissing it from here makes the keyring daemon abort (and libsecret report a
// finished task twice), also once the keyring has been unlocked another way. Once shown it stays
// until the user answers it, the keyring service goes away or its bus closes, watched by a thread of
// its own; a request waits for an answer up to the prompt limit and then gives up, and the answer
// serves the next request. While it is open the thread also looks at the objects it unlocks every
// second: unlocked another way (the desktop's keyring tool, another program's prompt), that is the
// answer, and the requests go on with the key. The prompt then stays on screen until the user closes
// it; its own answer comes to nobody waiting, unless the keyring was locked again meanwhile, when it
// unlocks it once more. One prompt at a time: a request that finds one open waits for that one
// instead of opening another.
class UnlockPrompt {
 public:
  // Unlocks `objects`, with the desktop's prompt if the service needs one.
  std::expected<void, std::string> unlock(GDBusConnection* conn, const std::vector<Lockable>& objects) {
    std::unique_lock lk(mu_);
    const std::uint64_t mine = answers_;
    if (!open_) {
      open_ = true;
      watched_ = objects;
      lk.unlock();
      std::optional<std::string> shown;
      Outcome now = ask(conn, objects, shown);
      const bool watching = shown && watch(conn, *shown);
      if (shown && !watching) now = {false, "the unlock prompt could not be shown"};
      lk.lock();
      if (!watching) {
        open_ = false;
        last_ = now;
        ++answers_;
        cv_.notify_all();
      }
    }
    if (!cv_.wait_for(lk, g_prompt_time.load(), [&] { return answers_ != mine; }))
      return std::unexpected("the unlock prompt had no answer within " + seconds_text(g_prompt_time.load()));
    if (last_.unlocked) return {};
    return std::unexpected(last_.reason);
  }

 private:
  struct Outcome {
    bool unlocked = false;
    std::string reason;  // why not
  };

  // The service's Unlock call. It shows nothing by itself, so it has the answer limit. Sets `prompt`
  // to the prompt's path when the service needs the user.
  static Outcome ask(GDBusConnection* conn, const std::vector<Lockable>& objects, std::optional<std::string>& prompt) {
    GVariantBuilder paths;
    g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
    for (const auto& o : objects) g_variant_builder_add(&paths, "o", o.path.c_str());
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Unlock",
        g_variant_new("(ao)", &paths), G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        millis(g_answer_time.load()), nullptr, &err);
    if (!reply) {
      if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        g_error_free(err);
        return {false, "the Secret Service did not answer within " + seconds_text(g_answer_time.load())};
      }
      return {false, "the unlock was declined (" + take_message(err, "no reason given") + ")"};
    }
    const gchar* path = nullptr;
    GVariant* done = nullptr;
    g_variant_get(reply, "(@ao&o)", &done, &path);
    const bool any = g_variant_n_children(done) > 0;
    if (std::string_view(path) != "/") prompt = path;
    g_variant_unref(done);
    g_variant_unref(reply);
    if (prompt || any) return {true, {}};
    return {false, "the unlock was declined (nothing was unlocked)"};
  }

  // Starts the thread that shows the prompt and waits for its answer.
  bool watch(GDBusConnection* conn, const std::string& path) {
    g_object_ref(conn);
    try {
      threads::start("keyring-prompt", [this, conn, path] {
        Outcome o{false, "the unlock prompt failed"};
        try {
          o = show_and_wait(conn, path);
        } catch (const std::exception& e) {
          o.reason = std::string("the unlock prompt failed: ") + e.what();
          log::get(kTarget)->error("Keyring unlock prompt failed: {}", e.what());
        }
        g_object_unref(conn);
        std::lock_guard lk(mu_);
        open_ = false;
        last_ = o;
        ++answers_;
        cv_.notify_all();
      }).detach();
      return true;
    } catch (const std::exception& e) {
      log::get(kTarget)->error("Keyring unlock prompt could not be watched: {}", e.what());
      g_object_unref(conn);
      return false;
    }
  }

  struct Watch {
    bool done = false;
    Outcome outcome;
    int subscriptions = 0;  // not yet released by GDBus
  };

  // An answer for the requests waiting now, before the prompt has ended.
  void answer(Outcome o) {
    {
      std::lock_guard lk(mu_);
      last_ = std::move(o);
      ++answers_;
    }
    cv_.notify_all();
  }

  Outcome show_and_wait(GDBusConnection* conn, const std::string& path) {
    std::vector<Lockable> objects;
    {
      std::lock_guard lk(mu_);
      objects = watched_;
    }
    bool seen_unlocked = false;  // at the last look
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    Watch w;
    auto released = [](gpointer data) { --static_cast<Watch*>(data)->subscriptions; };
    w.subscriptions = 2;
    const guint completed = g_dbus_connection_signal_subscribe(
        conn, nullptr, "org.freedesktop.Secret.Prompt", "Completed", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer data) {
          auto* w = static_cast<Watch*>(data);
          if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(bv)"))) return;
          gboolean dismissed = TRUE;
          g_variant_get(args, "(bv)", &dismissed, nullptr);
          w->done = true;
          w->outcome = dismissed ? Outcome{false, "the unlock was declined (prompt dismissed)"} : Outcome{true, {}};
        },
        &w, released);
    const guint gone = g_dbus_connection_signal_subscribe(
        conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        "org.freedesktop.secrets", G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer data) {
          auto* w = static_cast<Watch*>(data);
          const gchar* owner = nullptr;
          g_variant_get(args, "(&s&s&s)", nullptr, nullptr, &owner);
          if (owner && *owner) return;
          w->done = true;
          w->outcome = {false, "the keyring service went away before the unlock prompt was answered"};
        },
        &w, released);
    GError* err = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(conn, "org.freedesktop.secrets", path.c_str(), "org.freedesktop.Secret.Prompt",
                                    "Prompt", g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                    millis(g_answer_time.load()), nullptr, &err);
    if (reply) {
      g_variant_unref(reply);
    } else {
      w.done = true;
      w.outcome = {false, "the unlock prompt could not be shown (" + take_message(err, "no reason given") + ")"};
    }
    while (!w.done) {
      if (g_dbus_connection_is_closed(conn)) {
        w.done = true;
        w.outcome = {false, "the keyring's bus closed before the unlock prompt was answered"};
        break;
      }
      // Wakes at least once a second to notice a closed bus and to look at the objects again.
      GSource* tick = g_timeout_source_new(1000);
      g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, ctx);
      g_main_context_iteration(ctx, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
      if (w.done) break;
      const bool unlocked = all_unlocked(conn, objects);
      if (unlocked && !seen_unlocked) {
        log::get(kTarget)->info("The keyring was unlocked another way while its unlock prompt was open; the "
                                "prompt stays until it is answered");
        answer({true, {}});
      }
      seen_unlocked = unlocked;
    }
    g_dbus_connection_signal_unsubscribe(conn, completed);
    g_dbus_connection_signal_unsubscribe(conn, gone);
    // GDBus may still hold signals for this context; `w` must outlive them.
    while (w.subscriptions > 0) g_main_context_iteration(ctx, TRUE);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return w.outcome;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;           // a prompt is showing (or being asked for)
  std::vector<Lockable> watched_;  // what the open prompt unlocks
  std::uint64_t answers_ = 0;   // answers given: a prompt's end, or its objects unlocked another way
  Outcome last_;                // the last answer
};

class SecretServiceKeyStore final : public TokenKeyStore {
 public:
  KeyAnswer find_key(bool unlock) override {
    using K = KeyAnswer::Kind;
    Deadline answer(g_answer_time.load());
    GError* err = nullptr;
    GOwned<SecretService> svc(secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), answer.get(),
        &err));
    if (!svc) return {K::Locked, {}, failure(answer, err, "no Secret Service answered")};
    GHashTable* attrs = secret_attributes_build(key_schema(), "purpose", "session-token", nullptr);
    ItemList items{secret_service_search_sync(
        svc.get(), key_schema(), attrs, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
        answer.get(), &err)};
    g_hash_table_unref(attrs);
    if (err) return {K::Locked, {}, failure(answer, err, "the keyring could not be searched")};
    for (GList* i = items.list; i; i = i->next)
      if (auto k = key_of(static_cast<SecretItem*>(i->data))) return {K::Found, std::move(*k), {}};
    // Nothing readable. Items whose secret could not be read are locked; without any, a locked
    // collection may still hold the key.
    GList* locked = nullptr;
    bool owned = false;
    if (items.list) {
      for (GList* i = items.list; i; i = i->next) {
        SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(i->data));
        if (value) secret_value_unref(value);
        else locked = g_list_append(locked, i->data);
      }
    } else {
      GList* cols = secret_service_get_collections(svc.get());
      for (GList* c = cols; c; c = c->next)
        if (secret_collection_get_locked(static_cast<SecretCollection*>(c->data)))
          locked = g_list_append(locked, g_object_ref(c->data));
      g_list_free_full(cols, g_object_unref);
      owned = true;
    }
    struct Free {
      GList*& l;
      bool owned;
      ~Free() { owned ? g_list_free_full(l, g_object_unref) : g_list_free(l); }
    } free_locked{locked, owned};
    if (!locked) return {K::Missing, {}, items.list ? "the stored key is damaged" : "no key is stored"};
    if (!unlock) return {K::Locked, {}, kLockedReason};

    std::vector<Lockable> objects;
    for (GList* l = locked; l; l = l->next)
      objects.push_back({g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data)),
                         owned ? "org.freedesktop.Secret.Collection" : "org.freedesktop.Secret.Item"});
    if (auto unlocked = prompt_.unlock(g_dbus_proxy_get_connection(G_DBUS_PROXY(svc.get())), objects); !unlocked)
      return {K::Locked, {}, unlocked.error()};
    // Unlocked: read the key again (no prompt can follow).
    return find_key(false);
  }

  std::expected<std::string, SealRefusal> sealing_key() override {
    using K = KeyAnswer::Kind;
    KeyAnswer found = find_key(false);
    if (found.kind == K::Found) return std::move(found.key);
    if (found.kind == K::Locked) return std::unexpected(SealRefusal{found.reason == kLockedReason, found.reason});
    Deadline answer(g_answer_time.load());
    GError* err = nullptr;
    GOwned<SecretService> svc(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, answer.get(), &err));
    if (!svc) return refused(failure(answer, err, "no Secret Service answered"));
    // Only a keyring the user already has: storing into a missing default would have the desktop
    // ask for a password for a new one.
    GOwned<SecretCollection> col(secret_collection_for_alias_sync(svc.get(), SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, answer.get(), &err));
    if (err) return refused(failure(answer, err, "the default keyring could not be found"));
    if (!col) return refused("the Secret Service has no default keyring, and none is made for voxlane");
    if (secret_collection_get_locked(col.get())) return std::unexpected(SealRefusal{true, "the default keyring is locked"});
    std::string fresh(crypto_secretbox_KEYBYTES, '\0');
    randombytes_buf(fresh.data(), fresh.size());
    std::string b64 = detail::to_base64(fresh);
    SecretValue* value = secret_value_new(b64.c_str(), -1, "text/plain");
    sodium_memzero(b64.data(), b64.size());
    GHashTable* attrs = secret_attributes_build(key_schema(), "purpose", "session-token", nullptr);
    GOwned<SecretItem> item(secret_item_create_sync(col.get(), key_schema(), attrs, "voxlane session key", value,
                                                    SECRET_ITEM_CREATE_REPLACE, answer.get(), &err));
    g_hash_table_unref(attrs);
    secret_value_unref(value);
    if (!item) {
      sodium_memzero(fresh.data(), fresh.size());
      return refused(failure(answer, err, "the key could not be stored in the default keyring"));
    }
    return fresh;
  }

 private:
  static constexpr const char* kLockedReason = "the keyring is locked";
  static std::unexpected<SealRefusal> refused(std::string why) { return std::unexpected(SealRefusal{false, std::move(why)}); }

  UnlockPrompt prompt_;

  // What went wrong, with libsecret's message; a call cut off by its deadline says so.
  static std::string failure(const Deadline& d, GError* err, const std::string& what) {
    if (d.passed()) {
      if (err) g_error_free(err);
      return "the Secret Service did not answer within " + seconds_text(g_answer_time.load());
    }
    return what + " (" + take_message(err, "no reason given") + ")";
  }
};

std::mutex g_store_mu;
std::shared_ptr<TokenKeyStore> g_store_override;

std::shared_ptr<TokenKeyStore> key_store() {
  std::lock_guard lk(g_store_mu);
  if (g_store_override) return g_store_override;
  return secret_service_key_store();
}

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// A token or an e-mail is a few hundred bytes; a session file far larger is not one of ours.
constexpr std::size_t kSessionFileLimit = std::size_t{64} << 10;

// The text of a session file, or why there is none.
std::expected<std::string, std::string> read_session_file(const fs::path& p) {
  auto data = files::read_file(p, kSessionFileLimit);
  if (!data) return std::unexpected(data.error().message);
  if (data->empty()) return std::unexpected(std::string("the file is empty"));
  if (!is_valid_utf8(*data)) return std::unexpected(std::string("the file is not valid UTF-8"));
  return std::move(*data);
}

std::optional<std::string> read_text(const fs::path& p) {
  auto text = read_session_file(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The sealed token, or why it could not be sealed.
std::expected<std::string, SealRefusal> seal(const std::string& token) {
  if (!sodium_ready()) return std::unexpected(SealRefusal{false, "the encryption library did not start"});
  auto k = key_store()->sealing_key();
  if (!k) return std::unexpected(k.error());
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + token.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(token.data()),
                        token.size(), nonce, reinterpret_cast<const unsigned char*>(k->data()));
  sodium_memzero(k->data(), k->size());
  return std::string(kSealedPrefix) + detail::to_base64(out);
}

// The nonce and box of a sealed token file, nullopt when it is not one that could ever open.
std::optional<std::string> sealed_box(std::string_view text) {
  auto bin = detail::from_base64(text.substr(kSealedPrefix.size()));
  if (!bin || bin->size() <= crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  return bin;
}

std::optional<std::string> open_box(const std::string& bin, std::string& key) {
  const auto* nonce = reinterpret_cast<const unsigned char*>(bin.data());
  std::string plain(bin.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const int rc = crypto_secretbox_open_easy(
      reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
      bin.size() - crypto_secretbox_NONCEBYTES, nonce, reinterpret_cast<const unsigned char*>(key.data()));
  sodium_memzero(key.data(), key.size());
  if (rc != 0 || !is_valid_utf8(plain)) return std::nullopt;
  return plain;
}

// One unlock prompt at a time. A request that finds a prompt open waits for it and takes its
// answer, rather than opening another right after; the answer is kept so that background requests
// do not ask again after a decline.
struct UnlockGate {
  std::mutex mu;
  std::condition_variable cv;
  bool prompting = false;
  bool last_failed = false;
  std::string last_reason;
};
UnlockGate g_gate;

void note_unlock_outcome(bool failed, const std::string& reason) {
  std::lock_guard lk(g_gate.mu);
  g_gate.last_failed = failed;
  g_gate.last_reason = reason;
}

KeyAnswer find_key(TokenKeyStore& store, KeyringPrompt prompt, const std::function<void()>& waiting) {
  using K = KeyAnswer::Kind;
  KeyAnswer a = store.find_key(false);
  if (a.kind != K::Locked || prompt == KeyringPrompt::DontAsk) {
    if (a.kind == K::Found) note_unlock_outcome(false, {});
    return a;
  }
  std::unique_lock lk(g_gate.mu);
  if (prompt == KeyringPrompt::UnlessDeclined && g_gate.last_failed) return {K::Locked, {}, g_gate.last_reason};
  const bool joining = g_gate.prompting;
  g_gate.prompting = true;
  lk.unlock();
  if (waiting) {
    try {
      waiting();
    } catch (const std::exception& e) {
      log::get(kTarget)->error("A request could not tell that it waits for the keyring: {}", e.what());
    }
  }
  if (joining) {
    lk.lock();
    g_gate.cv.wait(lk, [] { return !g_gate.prompting; });
    if (g_gate.last_failed) return {K::Locked, {}, g_gate.last_reason};
    lk.unlock();
    return store.find_key(false);
  }
  try {
    a = store.find_key(true);
  } catch (const std::exception& e) {
    a = {K::Locked, {}, std::string("the keyring failed: ") + e.what()};
  }
  lk.lock();
  g_gate.prompting = false;
  g_gate.last_failed = a.kind == K::Locked;
  g_gate.last_reason = a.reason;
  lk.unlock();
  g_gate.cv.notify_all();
  return a;
}

// What the last request found in the keyring: why it stayed locked, or empty when it was not. The
// warning about a locked keyring is written when this changes, not at every request (the
// dashboard asks every two seconds while it waits).
struct KeyringState {
  std::mutex mu;
  std::string locked_reason;
};
KeyringState g_keyring_state;

// Records `locked_reason` (empty: not locked); true when it differs from the last one.
bool note_keyring_state(const std::string& locked_reason) {
  std::lock_guard lk(g_keyring_state.mu);
  if (g_keyring_state.locked_reason == locked_reason) return false;
  g_keyring_state.locked_reason = locked_reason;
  return true;
}

// A sealed token that the keyring's own key cannot open will never open: the session is over.
void end_unopenable_session(const std::string& why) {
  log::get(kTarget)->warn("The session token cannot be opened ({}): signed out", why);
  delete_session();
}

std::expected<void, std::string> write_private(const fs::path& p, std::string_view content) {
  paths::ensure_private_dir(p.parent_path());  // a failure shows in the write below
  return files::atomic_write(p, content, 0600);
}


// Writes of the token file, so that a token sealed after the fact never replaces a newer save or a
// sign-out.
std::mutex g_token_file_mu;

// Replaces the token file with `content` unless it no longer holds `stored` (a newer save or a
// sign-out came first). Whether it was written, or why not.
std::expected<bool, std::string> replace_unless_changed(const std::string& stored, const std::string& content) {
  const fs::path p = session_token_path();
  std::lock_guard lk(g_token_file_mu);
  auto now = read_text(p);
  const bool same = now == stored;
  if (now) sodium_memzero(now->data(), now->size());
  if (!same) return false;
  if (auto r = write_private(p, content); !r) return std::unexpected(r.error());
  return true;
}

// A token kept in the private file because the keyring was locked is sealed as soon as the keyring
// is open and answers without a prompt, unless the file changed meanwhile.
void seal_when_open(const std::string& stored, const std::string& token, const std::optional<std::string>& issuer) {
  auto sealed = seal(token);
  if (!sealed) return;
  std::string content = detail::stored_session_text(*sealed, issuer);
  auto r = replace_unless_changed(stored, content);
  sodium_memzero(content.data(), content.size());
  if (!r) log::get(kTarget)->warn("The session token could not be sealed now that the keyring is open: {}", r.error());
  else if (*r) log::get(kTarget)->info("Session token sealed now that the keyring is open: {}", quoted_path(session_token_path()));
}

// Whether a stored form holds a token at all (without opening a sealed one).
bool form_holds_token(std::string_view form) {
  if (form.starts_with(kSealedPrefix)) return sealed_box(form).has_value();
  return form.size() > (form.starts_with(kUnsealedPrefix) ? kUnsealedPrefix.size() : 0);
}

// The token of a stored session (`file`: the token file's whole text), unsealed here.
std::expected<std::string, TokenUnavailable> open_token(const std::string& file, const detail::StoredSession& s,
                                                        KeyringPrompt prompt, const std::function<void()>& waiting) {
  const std::string& form = s.form;
  if (form.starts_with(kUnsealedPrefix)) {
    std::string token = form.substr(kUnsealedPrefix.size());
    if (token.empty()) return std::unexpected(TokenUnavailable::SignedOut);
    seal_when_open(file, token, s.issuer);
    return token;
  }
  if (!form.starts_with(kSealedPrefix)) return form;
  if (!sodium_ready()) return std::unexpected(TokenUnavailable::SignedOut);
  auto box = sealed_box(form);
  if (!box) {
    end_unopenable_session("the sealed file is damaged");
    return std::unexpected(TokenUnavailable::Unopenable);
  }
  KeyAnswer key = find_key(*key_store(), prompt, waiting);
  const bool changed = note_keyring_state(key.kind == KeyAnswer::Kind::Locked ? key.reason : std::string());
  switch (key.kind) {
    case KeyAnswer::Kind::Locked:
      if (changed)
        log::get(kTarget)->warn(
            "The session token is sealed with a key in a keyring that stays locked ({}); the "
            "session is kept",
            key.reason);
      return std::unexpected(TokenUnavailable::KeyringLocked);
    case KeyAnswer::Kind::Missing:
      end_unopenable_session("the keyring answered, unlocked, and " + key.reason);
      return std::unexpected(TokenUnavailable::Unopenable);
    case KeyAnswer::Kind::Found: break;
  }
  auto plain = open_box(*box, key.key);
  if (!plain || plain->empty()) {
    end_unopenable_session("the keyring's key does not open it");
    return std::unexpected(TokenUnavailable::Unopenable);
  }
  return std::move(*plain);
}

// The token file's text and what it holds, whatever server issued it.
struct ReadSession {
  std::string file;
  detail::StoredSession stored;
  explicit ReadSession(std::string text) : file(std::move(text)), stored(detail::split_stored_session(file)) {}
  ReadSession(ReadSession&&) = default;
  ReadSession& operator=(ReadSession&&) = default;
  ~ReadSession() {
    sodium_memzero(file.data(), file.size());
    sodium_memzero(stored.form.data(), stored.form.size());
  }
};
std::expected<ReadSession, TokenUnavailable> read_session() {
  auto text = read_text(session_token_path());
  if (!text) return std::unexpected(TokenUnavailable::SignedOut);
  ReadSession r(std::move(*text));
  if (r.stored.damaged) {
    end_unopenable_session("the server that issued it cannot be read from the file");
    return std::unexpected(TokenUnavailable::Unopenable);
  }
  // A sealed token that cannot ever open ends the session, whichever server it is for.
  if (r.stored.form.starts_with(kSealedPrefix) && !sealed_box(r.stored.form)) {
    end_unopenable_session("the sealed file is damaged");
    return std::unexpected(TokenUnavailable::Unopenable);
  }
  if (!form_holds_token(r.stored.form)) return std::unexpected(TokenUnavailable::SignedOut);
  return r;
}

// A session stored before sessions named their server takes the one the settings name at its first
// read, but only from a settings file read as written: a broken or missing one falls back to the
// defaults, whose server is not the one the user chose. Whether it now names `base`.
bool name_issuer(ReadSession& r, const std::string& base) {
  auto written = Config::load_as_written();
  if (!written || server_base(written->api.server_url) != base) return false;
  std::string content = detail::stored_session_text(r.stored.form, base);
  auto replaced = replace_unless_changed(r.file, content);
  sodium_memzero(content.data(), content.size());
  if (!replaced) {
    log::get(kTarget)->warn("The server of the stored session could not be written down: {}", replaced.error());
  } else if (!*replaced) {
    return false;  // a sign-in or sign-out came first: the next read sees it
  } else {
    log::get(kTarget)->info("The stored session named no server; it is now kept for {}, which the settings name",
                            toml_text::debug_quote(base));
  }
  r.stored.issuer = base;
  return true;
}

// The stored session, if it may be used with `server_url` (the settings' own).
std::expected<ReadSession, TokenUnavailable> session_for(std::string_view server_url) {
  auto r = read_session();
  if (!r) return r;
  const std::string base = server_base(server_url);
  // No server named: nothing is sent anywhere, and the callers say so.
  if (base.empty()) return r;
  if (!r->stored.issuer && !name_issuer(*r, base)) {
    detail::report_other_server(std::nullopt, base);
    return std::unexpected(TokenUnavailable::OtherServer);
  }
  if (*r->stored.issuer != base) {
    detail::report_other_server(r->stored.issuer, base);
    return std::unexpected(TokenUnavailable::OtherServer);
  }
  detail::report_session_usable();
  return r;
}

}  // namespace

std::shared_ptr<TokenKeyStore> secret_service_key_store() {
  static auto store = std::make_shared<SecretServiceKeyStore>();
  return store;
}

void set_keyring_time_limits_for_tests(std::chrono::milliseconds answer, std::chrono::milliseconds prompt) {
  g_answer_time = answer;
  g_prompt_time = prompt;
}

void set_token_key_store_for_tests(std::shared_ptr<TokenKeyStore> store) {
  {
    std::lock_guard lk(g_store_mu);
    g_store_override = std::move(store);
  }
  note_keyring_state({});
}

std::string quoted_path(const fs::path& p) { return toml_text::debug_quote(p.string()); }

void wire_session_into_store() {
  transcript_log::set_email_provider([] { return load_email(); });
}

fs::path session_token_path() { return paths::roaming_dir() / ".session_token"; }
fs::path session_email_path() { return paths::roaming_dir() / ".session_email"; }

bool has_stored_token() {
  auto text = read_text(session_token_path());
  if (!text) return false;
  const detail::StoredSession s = detail::split_stored_session(std::move(*text));
  return !s.damaged && form_holds_token(s.form);
}

bool has_session_for(std::string_view server_url) { return session_for(server_url).has_value(); }

std::optional<std::string> session_issuer() {
  auto text = read_text(session_token_path());
  if (!text) return std::nullopt;
  detail::StoredSession s = detail::split_stored_session(std::move(*text));
  sodium_memzero(s.form.data(), s.form.size());
  return s.damaged ? std::nullopt : s.issuer;
}

std::expected<std::string, TokenUnavailable> token_for_request(KeyringPrompt prompt, std::string_view server_url,
                                                               const std::function<void()>& waiting) {
  auto r = session_for(server_url);
  if (!r) return std::unexpected(r.error());
  return open_token(r->file, r->stored, prompt, waiting);
}

std::string token_error_text(TokenUnavailable why) {
  switch (why) {
    case TokenUnavailable::KeyringLocked: return coded_error("error.keyring_locked");
    case TokenUnavailable::Unopenable: return coded_error("error.session_expired");
    case TokenUnavailable::SignedOut:
    case TokenUnavailable::OtherServer: break;
  }
  return coded_error("dashboard.account.please_log_in");
}

std::optional<std::string> load_token() {
  auto r = read_session();
  if (!r) return std::nullopt;
  auto token = open_token(r->file, r->stored, KeyringPrompt::DontAsk, {});
  if (!token) return std::nullopt;
  return std::move(*token);
}

std::optional<std::string> load_email() { return read_text(session_email_path()); }

std::expected<std::optional<std::string>, std::string> email_for_account_files() {
  const fs::path p = session_email_path();
  auto email = read_session_file(p);
  if (email) return std::move(*email);
  if (!has_stored_token()) return std::nullopt;
  return std::unexpected(p.string() + ": the signed-in account's e-mail cannot be read (" + email.error() + ")");
}

bool usable_email(std::string_view email) {
  return !has_control_chars(email) && email.find_first_of("\t\n") == std::string_view::npos;
}

std::expected<void, std::string> save_token(const std::string& token, std::string_view issuer) {
  const fs::path p = session_token_path();
  std::string content;
  const std::string base = server_base(issuer);
  const std::optional<std::string> named = base.empty() ? std::nullopt : std::optional(base);
  if (auto sealed = seal(token)) {
    content = detail::stored_session_text(*sealed, named);
  } else {
    log::warn_once(kTarget, "session-token-unsealed",
                   "The session token is kept in a private file (0600), protected by access control only, not "
                   "encrypted: " +
                       sealed.error().reason);
    content = detail::stored_session_text(sealed.error().locked ? std::string(kUnsealedPrefix) + token : token, named);
  }
  std::unique_lock lk(g_token_file_mu);
  auto r = write_private(p, content);
  lk.unlock();
  sodium_memzero(content.data(), content.size());
  if (!r) return std::unexpected("Failed to save token: " + r.error());
  log::get(kTarget)->info("Session token saved to {}", quoted_path(p));
  return {};
}

std::expected<void, std::string> save_email(const std::string& email) {
  auto r = write_private(session_email_path(), email);
  if (!r) return std::unexpected("Failed to save email: " + r.error());
  return {};
}

void delete_session() {
  const fs::path tp = session_token_path();
  std::error_code ec;
  std::unique_lock lk(g_token_file_mu);
  const bool existed = fs::exists(fs::symlink_status(tp, ec));
  int failed = 0;  // errno of a failed removal
  bool emptied = false;
  if (existed && ::unlink(tp.c_str()) != 0) {
    failed = errno;
    // Leave nothing usable behind: an empty token file reads as signed out.
    emptied = files::UniqueFd(::open(tp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW)).valid();
  }
  lk.unlock();
  if (failed)
    log::get(kTarget)->warn("Session token file could not be removed ({}); {}", files::sys_error(failed),
                            emptied ? "emptied it instead" : "it could not be emptied either");
  if (existed) log::get(kTarget)->info("Session token deleted from {}", quoted_path(tp));
  const fs::path ep = session_email_path();
  if (fs::exists(fs::symlink_status(ep, ec))) ::unlink(ep.c_str());
  // Copies of the token and e-mail that killed writes left behind go with them.
  files::remove_stale_temp_files(tp);
  files::remove_stale_temp_files(ep);
}

}  // namespace voxlane::server
