/*
 * Wraps OpenSSL and the Argon2 library behind functions that take views and return owned values.
 * Overloads that take text turn it into bytes and call the byte version, so the work is written
 * once. One encoder and one decoder serve both base64 alphabets, hmac_sha256 sits under signatures
 * and subkeys alike, and random_fill supplies nonces, salts and tokens. What seal lays out as
 * nonce, ciphertext and tag, open takes apart by the same lengths. A failed random source or
 * digest aborts the process, while bad input comes back as an error Result, an empty optional or
 * false.
 */
#include "base/crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "domain/text.hpp"

using base::AppError;
using base::Result;

namespace crypto {

namespace {

// 12 bytes is the nonce length OpenSSL assumes for GCM, so neither seal nor open sets one. Both
// lengths are part of the stored layout: change one and values sealed earlier no longer open.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;

// These costs apply to new hashes only. They are written into the encoded string, and
// verify_password works from what that string records, so changing them leaves stored passwords
// valid.
constexpr std::uint32_t kArgonTime = 2;
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A valid pointer for empty inputs: OpenSSL refuses some null pointers even with length 0.
const std::uint8_t kNothing[1] = {0};

const std::uint8_t* data_or_empty(ByteView v) { return v.empty() ? kNothing : v.data(); }

// Aborting rather than throwing means no caller can catch the failure and go on with a zeroed
// buffer.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "tallyroom: %s\n", what);
  std::abort();
}

// RAND_bytes counts in int, so a larger size is fatal instead of being cut short by the cast. Zero
// returns first, since an empty vector may hand over a null pointer.
void random_fill(std::uint8_t* out, std::size_t n) {
  if (n == 0) return;
  if (n > static_cast<std::size_t>(INT_MAX) || RAND_bytes(out, static_cast<int>(n)) != 1)
    fatal("the random source failed");
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView message) {
  // HMAC pads a short key with zero bytes, so an empty key and a single zero byte are the same
  // key; the library wants at least one byte.
  if (key.empty()) key = ByteView(kNothing, 1);
  std::array<std::uint8_t, 32> out{};
  std::size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), data_or_empty(message),
                 message.size(), out.data(), out.size(), &len) ||
      len != out.size())
    fatal("HMAC-SHA256 failed");
  return out;
}

// Packs three bytes into a 24-bit number and reads it as four 6-bit indexes, highest first. The
// bytes 4D 61 6E give "TWFu"; 4D alone gives "TQ", or "TQ==" with padding.
std::string encode(ByteView data, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve 8 characters, which is enough with or
  // without padding.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    out.push_back(alphabet[n & 63]);
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    // The last byte sits at the top of the 24 bits, so the same shifts apply and the unused low
    // bits of the second character are zero, as decode_unpadded demands.
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(alphabet[(n >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes the characters of `text` (no padding left in it). Refuses a length of 4n+1, any
// character outside the alphabet and non-zero bits left over after the last whole byte.
std::optional<Bytes> decode_unpadded(std::string_view text, std::string_view alphabet) {
  // A single character left over carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  // Reverse table from character to index, with -1 for anything outside the alphabet. The lookups
  // go through unsigned char because a negative char would index before the array.
  std::array<int, 256> value;
  value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);

  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = value[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    // For "TQ" the indexes 19 and 16 make 1232 in 12 bits; shifting right by 4 gives 77, the byte
    // 4D, and the 4 bits left are zero. "TR" would leave a 1 there and is refused, so two texts
    // never decode to the same bytes. Older bits fall off the top of the unsigned accumulator
    // harmlessly.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // 2 or 4 bits may be left over; they must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

// ---- base64 ----

std::string base64_encode(ByteView data) { return encode(data, kStandardAlphabet, true); }

// Strips at most two "=" and decodes the rest. Empty text is valid and gives empty bytes, not
// nullopt.
std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  // A third "=", or one anywhere else, is outside the alphabet of the body and refused there.
  // Canonical padding: the body plus the padding fills the last group of four exactly.
  if (pad > 0 && body.size() % 4 != 4 - pad) return std::nullopt;
  return decode_unpadded(body, kStandardAlphabet);
}

std::string base64url_encode(ByteView data) { return encode(data, kUrlAlphabet, false); }

std::optional<Bytes> base64url_decode(std::string_view text) { return decode_unpadded(text, kUrlAlphabet); }

// ---- keys, digests, signatures, tokens ----

Result<Key> decode_key(std::string_view text) {
  if (!domain::text::is_valid_utf8(text))
    return std::unexpected(AppError::invalid("TALLYROOM_DATA_KEY precisa ser base64."));
  auto bytes = base64_decode(domain::text::trim(text));
  if (!bytes) return std::unexpected(AppError::invalid("TALLYROOM_DATA_KEY precisa ser base64."));
  Key key{};
  // Guards the copy below, which would run past the end of the key if more bytes had been decoded.
  if (bytes->size() != key.size())
    return std::unexpected(AppError::invalid("TALLYROOM_DATA_KEY precisa ter 32 bytes."));
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // Wipes the decoded copy before the vector frees it. A plain memset here could be optimised
  // away; the caller still owns the text it passed in.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
  // Fetched once: looking the algorithm up again costs more than hashing a short text.
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  std::array<std::uint8_t, 32> digest{};
  unsigned len = 0;
  // A failed fetch leaves the static pointer null, and the first call then ends here.
  if (!algorithm || !EVP_Digest(data_or_empty(data), data.size(), digest.data(), &len, algorithm, nullptr) ||
      len != digest.size())
    fatal("SHA-256 failed");
  return digest;
}

std::string sha256_hex(ByteView data) { return hex(sha256(data)); }

std::string sha256_hex(std::string_view data) { return sha256_hex(bytes_of(data)); }

std::string sign_bytes(ByteView key, ByteView message) { return hex(hmac_sha256(key, message)); }

std::string sign_bytes(ByteView key, std::string_view message) { return sign_bytes(key, bytes_of(message)); }

bool verify_signature(ByteView key, ByteView message, std::string_view signature) {
  if (!domain::text::is_valid_utf8(signature)) return false;
  std::string_view given = domain::text::trim(signature);
  const std::string expected = sign_bytes(key, message);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must match first.
  // Returning early tells only that the length is not 64, which is no secret.
  if (given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

bool verify_signature(ByteView key, std::string_view message, std::string_view signature) {
  return verify_signature(key, bytes_of(message), signature);
}

// 32 random bytes, for example, give 43 characters; n counts bytes, not characters.
std::string random_token(std::size_t n) {
  Bytes raw(n);
  random_fill(raw.data(), n);
  return base64url_encode(raw);
}

std::string random_hex(std::size_t n) {
  Bytes raw(n);
  random_fill(raw.data(), n);
  return hex(raw);
}

// The array is taken by value, so setting the bits leaves the caller's bytes alone. 32 digits and
// 4 hyphens fill the 36 places exactly, and no terminator is written.
void uuid_into(std::array<unsigned char, 16> b, std::span<char, 36> out) {
  // The high half of byte 6 becomes 4, the version: FF turns into 4F.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, the variant, so its first digit is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::size_t at = 0;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out[at++] = '-';
    out[at++] = digits[b[i] >> 4];
    out[at++] = digits[b[i] & 0x0F];
  }
}

std::string uuid_text(std::array<unsigned char, 16> b) {
  std::string out(36, '\0');
  uuid_into(b, std::span<char, 36>(out.data(), 36));
  return out;
}

std::string hex(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

// Deterministic: the same key and label give the same subkey each time. Changing a label therefore
// changes the key, and whatever was sealed or signed under the old one no longer opens or
// verifies.
Key subkey(const Key& key, ByteView label) { return hmac_sha256(key, label); }

Key subkey(const Key& key, std::string_view label) { return subkey(key, bytes_of(label)); }

// ---- passwords ----

Result<std::string> hash_password(std::string_view password) {
  std::array<std::uint8_t, kSaltLen> salt{};
  random_fill(salt.data(), salt.size());
  // The length from argon2_encodedlen counts the terminating null, so the string serves as the C
  // buffer and is cut at that null once hashing succeeds.
  std::string encoded(argon2_encodedlen(kArgonTime, kArgonMemoryKib, kArgonLanes, kSaltLen, kHashLen, Argon2_id), '\0');
  int rc = argon2id_hash_encoded(kArgonTime, kArgonMemoryKib, kArgonLanes, password.data(), password.size(),
                                 salt.data(), salt.size(), kHashLen, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return std::unexpected(AppError::internal(argon2_error_message(rc)));
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_password(std::string_view password, std::string_view stored) {
  // The library reads a C string and would stop at an embedded null, judging only the part before
  // it.
  if (stored.find('\0') != std::string_view::npos) return false;
  argon2_type type;
  // The closing "$" in each prefix keeps "$argon2id$" from matching the "$argon2i$" case. The
  // variant must be known here because argon2_verify takes it as an argument.
  if (stored.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (stored.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (stored.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return false;
  }
  // A string_view need not end in a null, so the C call gets a copy that does.
  const std::string encoded(stored);
  // An empty password still needs a valid pointer.
  const char* pwd = password.empty() ? "" : password.data();
  // A wrong password and a malformed string both come back as false.
  return argon2_verify(encoded.c_str(), pwd, password.size(), type) == ARGON2_OK;
}

// ---- sealing ----

namespace {

// Frees the context on every early return of seal and open; EVP_CIPHER_CTX_free also clears the
// key material held in it.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// The unexpected value converts to a Result of any type, so seal, open and open_text can share it.
std::unexpected<AppError> internal(const char* text) { return std::unexpected(AppError::internal(text)); }

}  // namespace

Result<Bytes> seal(const Key& key, ByteView associated_data, ByteView plaintext) {
  // OpenSSL takes lengths as int. The margin of 64 covers the 28 bytes added below, so whatever
  // seal produces also fits the INT_MAX limit in open.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - 64 ||
      associated_data.size() > static_cast<std::size_t>(INT_MAX))
    return internal("plaintext too long");
  // Sized once, so pointers into it stay valid. A 5-byte plaintext takes 33 bytes: nonce at 0 to
  // 11, ciphertext at 12 to 16, tag at 17 to 32.
  Bytes out(kNonceLen + plaintext.size() + kTagLen);
  // The nonce must be new for each call: repeating one under the same key breaks both the secrecy
  // and the authentication of GCM.
  random_fill(out.data(), kNonceLen);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) != 1)
    return internal("cipher set-up failed");
  // A null output pointer marks the input as associated data, which the tag covers but the result
  // does not contain. It has to go in before the plaintext.
  if (!associated_data.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                                                    static_cast<int>(associated_data.size())) != 1)
    return internal("cipher failed");
  std::uint8_t* body = out.data() + kNonceLen;
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), body, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
      return internal("cipher failed");
    written = len;
  }
  // GCM adds no padding, so this writes no bytes, but it completes the tag, which can be read only
  // afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), body + written, &len) != 1) return internal("cipher failed");
  written += len;
  if (static_cast<std::size_t>(written) != plaintext.size()) return internal("cipher failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), body + written) != 1)
    return internal("cipher failed");
  return out;
}

Result<Bytes> seal(const Key& key, std::string_view associated_data, ByteView plaintext) {
  return seal(key, bytes_of(associated_data), plaintext);
}

Result<Bytes> open(const Key& key, ByteView associated_data, ByteView sealed) {
  // Must come before the subtraction for body_len, which would wrap round on a shorter input.
  // Exactly 28 bytes is valid and opens to an empty plaintext.
  if (sealed.size() < kNonceLen + kTagLen) return internal("ciphertext too short");
  if (sealed.size() > static_cast<std::size_t>(INT_MAX) || associated_data.size() > static_cast<std::size_t>(INT_MAX))
    return internal("ciphertext rejected");
  const std::uint8_t* nonce = sealed.data();
  const std::uint8_t* body = sealed.data() + kNonceLen;
  const std::size_t body_len = sealed.size() - kNonceLen - kTagLen;
  const std::uint8_t* tag = body + body_len;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1)
    return internal("cipher set-up failed");
  if (!associated_data.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                                                    static_cast<int>(associated_data.size())) != 1)
    return internal("ciphertext rejected");
  // Decryption fills this before the tag has been checked, so nothing in it may leave the function
  // until EVP_DecryptFinal_ex succeeds.
  Bytes plain(body_len);
  int written = 0;
  if (body_len > 0) {
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, body, static_cast<int>(body_len)) != 1)
      return internal("ciphertext rejected");
    written = len;
  }
  // The expected tag must be set before the final call compares it. The const_cast is there
  // because the control call takes a plain void pointer; the tag is only read.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), const_cast<std::uint8_t*>(tag)) !=
      1)
    return internal("ciphertext rejected");
  // An empty vector may have a null data pointer, so the final call gets this buffer instead.
  std::uint8_t tail[16];
  if (EVP_DecryptFinal_ex(ctx.get(), plain.empty() ? tail : plain.data() + written, &len) != 1) {
    // Clears the unauthenticated plaintext before its memory is released.
    OPENSSL_cleanse(plain.data(), plain.size());
    return internal("ciphertext rejected");
  }
  return plain;
}

Result<Bytes> open(const Key& key, std::string_view associated_data, ByteView sealed) {
  return open(key, bytes_of(associated_data), sealed);
}

Result<std::string> open_text(const Key& key, std::string_view associated_data, ByteView sealed) {
  // TRY hands any error from open straight to the caller, so the UTF-8 check sees only
  // authenticated bytes.
  auto plain = TRY(open(key, associated_data, sealed));
  std::string text(plain.begin(), plain.end());
  if (!domain::text::is_valid_utf8(text)) return internal("ciphertext not utf-8");
  return text;
}

}  // namespace crypto
