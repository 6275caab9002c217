/*
 * Splits and joins the stored text of a session, and logs why a session is not used with the
 * server the settings name. What stored_session_text appends, split_stored_session cuts off again.
 * The reporting functions share one remembered state under a mutex: a repeated state stays silent
 * until report_session_usable clears it.
 */
#include "server/token_issuer.h"

#include <mutex>

#include "common/log.h"
#include "common/text.h"
#include "store/toml_text.h"

namespace voxlane::server::detail {
namespace {

constexpr std::string_view kIssuerMark = "\nvxl-issuer-1:";

std::mutex g_reported_mu;
std::optional<std::string> g_reported;  // with g_reported_mu: the state last logged

}  // namespace

StoredSession split_stored_session(std::string text) {
  StoredSession s;
  // The last mark counts, so an earlier one stays part of the form.
  const auto at = text.rfind(kIssuerMark);
  if (at != std::string::npos) {
    s.issuer = text.substr(at + kIssuerMark.size());
    // A mark with nothing after it is damaged, not a session without an issuer: `issuer` is then
    // set but empty.
    s.damaged = s.issuer->empty() || has_control_chars(*s.issuer);
    text.resize(at);
  }
  s.form = std::move(text);
  return s;
}

std::string stored_session_text(std::string_view form, const std::optional<std::string>& issuer) {
  std::string out(form);
  if (issuer) {
    out += kIssuerMark;
    out += *issuer;
  }
  return out;
}

void report_other_server(const std::optional<std::string>& issuer, const std::string& named) {
  // A change of either side makes a new state, which is logged again.
  const std::string state = issuer.value_or("") + '\n' + named;
  {
    std::lock_guard lk(g_reported_mu);
    if (g_reported == state) return;
    g_reported = state;
  }
  auto log = log::get("voxlane_lib::session");
  if (issuer)
    log->warn(
        "The stored session was issued by {}, but the settings name {}: nothing is sent with it, and it is kept "
        "for when the settings name its server again",
        toml_text::debug_quote(*issuer), toml_text::debug_quote(named));
  else
    log->warn(
        "The stored session does not name the server that issued it, and the settings give no server of the "
        "user's own (a file that cannot be read, or the defaults written in its place; this load names {}): "
        "nothing is sent with it until the settings file names a server again",
        toml_text::debug_quote(named));
}

void report_session_usable() {
  std::lock_guard lk(g_reported_mu);
  g_reported.reset();
}

}  // namespace voxlane::server::detail
