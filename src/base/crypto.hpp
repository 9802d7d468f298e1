// Every cryptographic operation of the server: sealing of stored secrets (AES-256-GCM), the data
// key and its subkeys, random tokens, SHA-256 and HMAC-SHA256, Argon2id password hashes, and a
// strict base64 codec. Each function is pure over its arguments apart from the operating
// system's random source.
//
// The random source and the digest primitives are assumed to work: if OpenSSL cannot draw random
// bytes or compute a digest (only when memory or the library itself is broken), the process
// stops with a message rather than go on with a predictable nonce, token or salt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// The 32-byte data key, and keys derived from it.
using Key = std::array<std::uint8_t, 32>;

// The bytes of a text, for the functions below.
inline ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Standard base64 (A-Z a-z 0-9 + /) with "=" padding.
std::string base64_encode(ByteView data);
// Decodes standard base64 with canonical padding; nothing for a length that is not a multiple
// of 4, missing or misplaced "=", a character outside the alphabet, or non-zero leftover bits.
std::optional<Bytes> base64_decode(std::string_view text);
// Base64url (A-Z a-z 0-9 - _) without padding.
std::string base64url_encode(ByteView data);
// Decodes unpadded base64url; nothing for a length of 4n+1, any "=", a character outside the
// alphabet, or non-zero leftover bits.
std::optional<Bytes> base64url_decode(std::string_view text);

// The configured data key: the text trimmed of white space, then standard base64 of exactly 32
// bytes. Invalid "TALLYROOM_DATA_KEY precisa ser base64." when it does not decode,
// "TALLYROOM_DATA_KEY precisa ter 32 bytes." when it decodes to another length.
base::Result<Key> decode_key(std::string_view text);

// SHA-256, and the same as 64 lowercase hex characters.
std::array<std::uint8_t, 32> sha256(ByteView data);
std::string sha256_hex(ByteView data);
std::string sha256_hex(std::string_view data);

// HMAC-SHA256 of `message` under `key` (any length), as 64 lowercase hex characters.
std::string sign_bytes(ByteView key, ByteView message);
std::string sign_bytes(ByteView key, std::string_view message);

// True exactly when `signature`, trimmed of white space, equals sign_bytes(key, message); the
// comparison runs over every byte (constant time). Upper-case hex is refused.
bool verify_signature(ByteView key, ByteView message, std::string_view signature);
bool verify_signature(ByteView key, std::string_view message, std::string_view signature);

// `n` random bytes as base64url without padding (ceil(4n/3) characters).
std::string random_token(std::size_t n);
// `n` random bytes as 2n lowercase hexadecimal digits.
std::string random_hex(std::size_t n);

// The version-4 UUID text of 16 random bytes (the version and variant bits are set here): 36
// lowercase characters with hyphens.
std::string uuid_text(std::array<unsigned char, 16> b);
// The same text written into `out`.
void uuid_into(std::array<unsigned char, 16> b, std::span<char, 36> out);

// The bytes as lowercase hexadecimal digits, two a byte.
std::string hex(ByteView data);

// HMAC-SHA256 of `label` under `key`: a 32-byte key for one purpose.
Key subkey(const Key& key, ByteView label);
Key subkey(const Key& key, std::string_view label);

// The Argon2id PHC string of the password ("$argon2id$v=19$m=19456,t=2,p=1$salt$hash") with a
// fresh 16-byte salt. Internal error carrying the library's text if hashing fails.
base::Result<std::string> hash_password(std::string_view password);

// True exactly when `stored` is a PHC string of Argon2 and the password verifies against it with
// the variant, version and parameters it records. Never fails: anything else is false.
bool verify_password(std::string_view password, std::string_view stored);

// Seals `plaintext` under the key: a fresh 12-byte nonce followed by the AES-256-GCM ciphertext
// and its 16-byte tag (28 bytes more than the plaintext). `associated_data` names the record the
// value belongs to; opening with any other label fails.
base::Result<Bytes> seal(const Key& key, ByteView associated_data, ByteView plaintext);
base::Result<Bytes> seal(const Key& key, std::string_view associated_data, ByteView plaintext);

// The plaintext of a sealed value. Internal "ciphertext too short" under 28 bytes, "ciphertext
// rejected" when authentication fails (other key, other associated data, altered bytes).
base::Result<Bytes> open(const Key& key, ByteView associated_data, ByteView sealed);
base::Result<Bytes> open(const Key& key, std::string_view associated_data, ByteView sealed);

// `open`, then the plaintext as UTF-8 text; Internal "ciphertext not utf-8" otherwise.
base::Result<std::string> open_text(const Key& key, std::string_view associated_data, ByteView sealed);

}  // namespace crypto
