// Answers of the speech and account server as JSON bodies: the speech request's failure classes,
// the account deletion's outcome, the dictionary pull's entries and the update endpoint's offer.
// Input: a status code line, NUL, the body.
#include "fuzz_util.h"
#include "server/account.h"
#include "server/stt.h"
#include "server/update.h"
#include "store/dictionary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxlane;
  const auto f = fuzz::fields(fuzz::as_text(data, size), 2);
  long status = 0;
  for (char c : f[0].substr(0, 3))
    if (c >= '0' && c <= '9') status = status * 10 + (c - '0');
  const std::string& body = f[1];

  const auto stt = server::classify_stt_response(status, body);
  FUZZ_REQUIRE((stt.kind == server::SttClassification::Kind::Success) == (status >= 200 && status <= 299),
               "only a 2xx answer is a transcript");
  FUZZ_REQUIRE(stt.kind == server::SttClassification::Kind::Success || !stt.failure.empty(),
               "every failure has a text");

  const auto del = server::classify_delete_response(status, body);
  (void)server::account_error_to_message(del);
  (void)del.debug();

  if (auto v = json::parse(body); v && v->is_object()) {
    auto it = v->find("entries");
    if (it != v->end() && it->is_array())
      for (const auto& item : *it)
        if (auto e = DictionaryEntry::from_server_json(item)) (void)e->to_json();
  }

  if (auto offer = server::read_update_answer(body, "0.7.11"); offer && *offer) {
    FUZZ_REQUIRE(server::version_newer((*offer)->version, "0.7.11"), "only a newer version is offered");
    (void)(*offer)->to_json().dump();
  }
  return 0;
}
