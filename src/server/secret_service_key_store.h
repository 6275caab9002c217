#pragma once
// The key store of this desktop: the Secret Service (libsecret), each call under a time limit, and
// the keyring's unlock prompt, one at a time.
#include <chrono>
#include <memory>

#include "server/token_key_store.h"

namespace voxlane::server {

// The Secret Service's key store, one for the process.
std::shared_ptr<TokenKeyStore> secret_service_key_store();
// Tests shorten how long the Secret Service may take to answer (10 s) and the user to answer its
// unlock prompt (120 s).
void set_keyring_time_limits_for_tests(std::chrono::milliseconds answer, std::chrono::milliseconds prompt);

}  // namespace voxlane::server
