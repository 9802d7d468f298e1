/*
 * Makes random ids from OpenSSL, ending the process when no random bytes come, and compares texts
 * in time set by their length.
 */
#include "core/store.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

namespace app {

std::string new_id() {
  std::array<unsigned char, 16> b;
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  return crypto::uuid_text(b);
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace app
