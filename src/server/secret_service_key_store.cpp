#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libsecret/secret.h>
#include <sodium.h>

#include "common/log.h"
#include "common/thread.h"
#include "server/secret_service_key_store.h"
#include "server/util.h"

// The key that seals the session token, kept in the Secret Service: lookups bounded in time, the
// desktop's unlock prompt shown at most once at a time and never cancelled by us.
namespace voxlane::server {
namespace {

constexpr const char* kTarget = "voxlane_lib::session";
// The desktop's prompter that gnome-keyring shows its unlock prompts with.
constexpr const char* kPrompter = "org.gnome.keyring.SystemPrompter";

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
  struct Outcome {
    bool unlocked = false;
    std::string reason;      // why not
    bool dismissed = false;  // the keyring said the prompt was dismissed
    bool not_shown = false;  // the prompt never reached the screen
  };

  bool is_open() {
    std::lock_guard lk(mu_);
    return open_;
  }

  // Unlocks `objects`, with the desktop's prompt if the service needs one. The error says why not,
  // and whether the prompt could not be shown at all.
  std::expected<void, Outcome> unlock(GDBusConnection* conn, const std::vector<Lockable>& objects) {
    std::unique_lock lk(mu_);
    const std::uint64_t mine = answers_;
    if (!open_) {
      open_ = true;
      watched_ = objects;
      lk.unlock();
      std::optional<std::string> shown;
      Outcome now = ask(conn, objects, shown);
      const bool watching = shown && watch(conn, *shown);
      if (shown && !watching) now = {false, "the unlock prompt could not be shown", false, true};
      lk.lock();
      if (!watching) {
        open_ = false;
        last_ = now;
        ++answers_;
        cv_.notify_all();
      }
    }
    if (!cv_.wait_for(lk, g_prompt_time.load(), [&] { return answers_ != mine; }))
      return std::unexpected(Outcome{false, "the unlock prompt had no answer within " + seconds_text(g_prompt_time.load())});
    if (last_.unlocked) return {};
    return std::unexpected(last_);
  }

 private:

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
    bool prompter_seen = false;  // the desktop's prompter was on the bus while the prompt was open
    int subscriptions = 0;       // not yet released by GDBus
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
    w.subscriptions = 3;
    w.prompter_seen = has_owner(conn, kPrompter);
    const guint prompter = g_dbus_connection_signal_subscribe(
        conn, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kPrompter,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer data) {
          const gchar* owner = nullptr;
          g_variant_get(args, "(&s&s&s)", nullptr, nullptr, &owner);
          if (owner && *owner) static_cast<Watch*>(data)->prompter_seen = true;
        },
        &w, released);
    const guint completed = g_dbus_connection_signal_subscribe(
        conn, nullptr, "org.freedesktop.Secret.Prompt", "Completed", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args, gpointer data) {
          auto* w = static_cast<Watch*>(data);
          if (!g_variant_is_of_type(args, G_VARIANT_TYPE("(bv)"))) return;
          gboolean dismissed = TRUE;
          g_variant_get(args, "(bv)", &dismissed, nullptr);
          w->done = true;
          w->outcome = dismissed ? Outcome{false, "the unlock was declined (prompt dismissed)", true} : Outcome{true, {}};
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
      w.outcome = {false, "the unlock prompt could not be shown (" + take_message(err, "no reason given") + ")", false, true};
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
    g_dbus_connection_signal_unsubscribe(conn, prompter);
    // GDBus may still hold signals for this context; `w` must outlive them.
    while (w.subscriptions > 0) g_main_context_iteration(ctx, TRUE);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    if (w.outcome.dismissed && !w.prompter_seen) return not_shown_or(conn, std::move(w.outcome));
    return w.outcome;
  }

  // gnome-keyring shows its prompts through the desktop's prompter, started on the session bus when
  // needed; when it cannot start (no display in the bus's activation environment, a broken
  // install) the keyring ends the prompt at once as if it had been dismissed. A dismissal while the
  // prompter never was on the bus is that, not the user's Cancel. Another keyring service shows
  // its prompts itself: its dismissal is the user's.
  static Outcome not_shown_or(GDBusConnection* conn, Outcome dismissed) {
    if (!has_owner(conn, "org.gnome.keyring") || has_owner(conn, kPrompter)) return dismissed;
    // Why the prompter is not there: the bus's own words when it is asked to start it.
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "StartServiceByName",
        g_variant_new("(su)", kPrompter, 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        millis(g_answer_time.load()), nullptr, &err);
    std::string why = "the keyring's prompter was not running";
    if (reply) g_variant_unref(reply);
    else why = take_message(err, why);
    return {false, "the unlock prompt could not be shown: " + why, false, true};
  }

  static bool has_owner(GDBusConnection* conn, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, millis(g_answer_time.load()), nullptr,
        nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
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
  bool prompt_open() override { return prompt_.is_open(); }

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
      return {K::Locked, {}, unlocked.error().reason, unlocked.error().not_shown};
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

}  // namespace

std::shared_ptr<TokenKeyStore> secret_service_key_store() {
  static auto store = std::make_shared<SecretServiceKeyStore>();
  return store;
}

void set_keyring_time_limits_for_tests(std::chrono::milliseconds answer, std::chrono::milliseconds prompt) {
  g_answer_time = answer;
  g_prompt_time = prompt;
}

}  // namespace voxlane::server
