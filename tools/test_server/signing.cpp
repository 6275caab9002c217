/*
 * Makes Ed25519 test keys and signs data with them, giving a signature text of four lines. Two
 * signatures go into it: one over a hash of the data, and one that ties the trusted comment to the
 * first.
 */
#include <cstring>

#include <sodium.h>

#include "test_server/test_server.h"

namespace voxlane::testserver {
namespace {
std::string b64(const std::string& bin) {
  // The computed length includes the terminating NUL: 3 bytes need 5 characters, of which the
  // resize below keeps 4.
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}
}  // namespace

SigningKey SigningKey::generate() {
  // libsodium must be initialised before its random source is used; calling this again is
  // harmless.
  if (sodium_init() < 0) throw std::runtime_error("libsodium init failed");
  SigningKey k;
  k.key_id.resize(8);
  randombytes_buf(k.key_id.data(), 8);
  k.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  k.secret_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(k.public_key.data()),
                      reinterpret_cast<unsigned char*>(k.secret_key.data()));
  return k;
}

// The decoded text is 2 + 8 + 32 = 42 bytes: tag, key id, public key.
std::string SigningKey::public_key_text() const { return b64("Ed" + key_id + public_key); }

std::string SigningKey::sign(const std::string& data, const std::string& trusted_comment) const {
  unsigned char hash[crypto_generichash_BYTES_MAX];
  // The 64-byte hash is what gets signed, so a verifier has to hash the data the same way first.
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, hash, sizeof hash,
                       reinterpret_cast<const unsigned char*>(secret_key.data()));
  // Covering the first signature as well means a comment cannot be changed or moved to another
  // signature without failing verification.
  const std::string signed_part = sig + trusted_comment;
  std::string global(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(global.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                       reinterpret_cast<const unsigned char*>(secret_key.data()));
  return "untrusted comment: signature from voxlane test key\n" + b64("ED" + key_id + sig) +
         "\ntrusted comment: " + trusted_comment + "\n" + b64(global) + "\n";
}

}  // namespace voxlane::testserver
