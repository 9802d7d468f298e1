/*
 * Exercises the encoding, key, signature, token, password and sealing functions with known
 * answers, round trips and inputs that must be refused. Many tests walk a table whose entries
 * carry a short reason, printed on failure to tell which case broke. Password hashes and seals are
 * random by design, so they are checked by their shape, by verifying or opening them again, and by
 * comparing two results for the same input. Small helpers build fixed keys and turn text into
 * bytes and back.
 */
#include "base/crypto.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <span>

using base::ErrorKind;

namespace {

using crypto::Bytes;
using crypto::bytes_of;

// Converting to unsigned bytes keeps values above 0x7f intact even where char is signed: '\xfb'
// becomes 0xfb.
Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fills the whole key with one value, so tests get repeatable keys and a different fill is a
// different key.
crypto::Key test_key(std::uint8_t fill) {
  crypto::Key k;
  k.fill(fill);
  return k;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// ---- base64 ----

struct DecodeCase {
  const char* why;
  std::string_view text;
  // An empty view is not the same as nothing: it expects success with zero bytes.
  std::optional<std::string_view> decoded;  // nothing: refused
};

// Each case decodes to its bytes, or is refused.
void expect_decodes(std::optional<Bytes> (*decode)(std::string_view), std::span<const DecodeCase> cases) {
  // Takes the decoder as a function pointer so that both alphabets run through the same checks.
  for (const auto& c : cases) {
    auto got = decode(c.text);
    if (c.decoded) {
      // Must be an ASSERT, because the next check dereferences the result. It leaves this helper
      // at once, so the cases after a failing one are not run.
      ASSERT_TRUE(got) << c.why;
      EXPECT_EQ(text_of(*got), *c.decoded) << c.why;
    } else {
      EXPECT_FALSE(got) << c.why;
    }
  }
}

// Each byte string may have only one accepted spelling. "Zg==" holds the bits 011001 100000: the
// first eight are "f" and the last four are zero. "Zh==" has the same first eight bits but ends in
// 0001, so it must be refused rather than read as "f" too.
TEST(Base64, StandardDecodingIsStrict) {
  const DecodeCase cases[] = {
      {"empty text is no bytes", "", ""},
      {"one byte, two pads", "Zg==", "f"},
      {"two bytes, one pad", "Zm8=", "fo"},
      {"three bytes, no pad", "Zm9v", "foo"},
      {"four bytes", "Zm9vYg==", "foob"},
      {"both extra characters", "+/8=", "\xfb\xff"},
      {"missing padding", "Zg", std::nullopt},
      {"missing one pad", "Zg=", std::nullopt},
      {"three pads", "Z===", std::nullopt},
      {"extra pad group", "Zg==Zg==", std::nullopt},
      {"length 4n+1", "Zm9vY", std::nullopt},
      {"pad in the middle", "Zm=v", std::nullopt},
      {"only pads", "====", std::nullopt},
      {"leftover bits after one byte", "Zh==", std::nullopt},
      {"leftover bits after two bytes", "Zm9=", std::nullopt},
      {"url-safe characters", "-_8=", std::nullopt},
      {"white space inside", "Zm 9v", std::nullopt},
      {"trailing line feed", "Zm9v\n", std::nullopt},
      {"non-ASCII byte", "Zm9\xc3", std::nullopt},
  };
  expect_decodes(crypto::base64_decode, cases);
}

// Without pads the length alone tells how many bytes end the text: two characters left over give
// one byte, three give two. One left over carries only six bits, less than a byte, so lengths of
// the form 4n+1 are refused.
TEST(Base64, UrlDecodingIsStrictAndUnpadded) {
  const DecodeCase cases[] = {
      {"empty text is no bytes", "", ""},
      {"one byte", "Zg", "f"},
      {"two bytes", "Zm8", "fo"},
      {"three bytes", "Zm9v", "foo"},
      {"both extra characters", "-_8", "\xfb\xff"},
      {"padding is refused", "Zg==", std::nullopt},
      {"length 4n+1", "Z", std::nullopt},
      {"length 4n+1 after a group", "Zm9vY", std::nullopt},
      {"leftover bits after one byte", "Zh", std::nullopt},
      {"leftover bits after two bytes", "Zm9", std::nullopt},
      {"standard characters", "+/8", std::nullopt},
      {"white space", "Zm9v ", std::nullopt},
  };
  expect_decodes(crypto::base64url_decode, cases);
}

TEST(Base64, EveryLengthRoundTrips) {
  Bytes data;
  // The byte is appended after the checks, so round n tests exactly n bytes, from 0 to 39, and
  // meets each remainder of a division by three many times.
  for (int n = 0; n < 40; ++n) {
    auto std_text = crypto::base64_encode(data);
    auto url_text = crypto::base64url_encode(data);
    EXPECT_EQ(std_text.size() % 4, 0u);
    EXPECT_EQ(url_text.find('='), std::string::npos);
    EXPECT_EQ(crypto::base64_decode(std_text), data) << n;
    EXPECT_EQ(crypto::base64url_decode(url_text), data) << n;
    // The cast wraps at 256, so the bytes run 250, 31, 68 and so on. No value repeats within the
    // 40 rounds, which lets a lost or swapped byte show.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 250));
  }
  EXPECT_EQ(crypto::base64_encode(bytes_of("foobar")), "Zm9vYmFy");
  // These 24 bits split into the values 62, 63, 63 and 62, the two places where the alphabets
  // differ.
  EXPECT_EQ(crypto::base64url_encode(to_bytes("\xfb\xff\xfe")), "-__-");
  EXPECT_EQ(crypto::base64_encode(to_bytes("\xfb\xff\xfe")), "+//+");
}

// ---- data key ----

TEST(DataKey, DecodingAcceptsOnlyCanonicalBase64Of32Bytes) {
  const std::string good = crypto::base64_encode(test_key(7));
  // 32 bytes are ten groups of three, giving 40 characters, plus two bytes that take three
  // characters and one pad. The cases below rely on this: cutting at 43 removes just the pad.
  ASSERT_EQ(good.size(), 44u);
  // White space around the key is trimmed, including the non-breaking space U+00A0, which is
  // outside ASCII.
  for (const std::string& text : {good, "  " + good + "  ", good + "\n", "\t" + good + "\u00a0"}) {
    auto key = crypto::decode_key(text);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(*key, test_key(7));
  }

  struct Case {
    const char* why;
    std::string text;
    const char* message;
  };
  const char* not_base64 = "TALLYROOM_DATA_KEY precisa ser base64.";
  const char* wrong_size = "TALLYROOM_DATA_KEY precisa ter 32 bytes.";
  // The added "=" in its case gives the text the right length, so only the alphabet can be the
  // reason for the refusal.
  Bytes url_key(32, 0xfb);  // encodes with "+" and "/" in standard base64, "-" and "_" in base64url
  // Two messages separate text that does not decode from text that decodes to another length. The
  // empty text is valid base64 for zero bytes, so it gets the size message.
  const Case cases[] = {
      {"without its padding", good.substr(0, 43), not_base64},
      {"with an extra pad", good + "=", not_base64},
      {"url-safe alphabet", crypto::base64url_encode(url_key) + "=", not_base64},
      {"not valid UTF-8", "\xff" + good, not_base64},
      {"empty", "", wrong_size},
      {"24 bytes", crypto::base64_encode(Bytes(24, 1)), wrong_size},
      {"33 bytes", crypto::base64_encode(Bytes(33, 1)), wrong_size},
  };
  for (const auto& c : cases) {
    auto key = crypto::decode_key(c.text);
    ASSERT_FALSE(key) << c.why;
    EXPECT_EQ(key.error().kind(), ErrorKind::Invalid) << c.why;
    EXPECT_EQ(key.error().display(), c.message) << c.why;
  }
}

// ---- digests and signatures ----

TEST(Digest, Sha256KnownAnswers) {
  EXPECT_EQ(crypto::sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The overloads for text and for bytes must agree on the same content.
  EXPECT_EQ(crypto::sha256_hex(to_bytes("abc")), crypto::sha256_hex(std::string_view("abc")));
}

TEST(Signature, HmacSha256MatchesRfc4231) {
  struct Case {
    const char* why;
    Bytes key;
    Bytes message;
    const char* mac;
  };
  Bytes key4;
  // Gives the key bytes 1 to 25 in order.
  for (std::uint8_t i = 1; i <= 25; ++i) key4.push_back(i);
  const Case cases[] = {
      {"test case 1", Bytes(20, 0x0b), to_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"test case 2: key shorter than the output", to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"test case 3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"test case 4", key4, Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"test case 6: key longer than a block", Bytes(131, 0xaa),
       to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"test case 7: key and data longer than a block", Bytes(131, 0xaa),
       to_bytes("This is a test using a larger than block-size key and a larger than block-size data. The key "
                "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and message", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  // The expected values come from outside the code, so a mistake shared by signing and verifying
  // would still show. The 131-byte keys exceed the 64-byte block of SHA-256 and take the path
  // where HMAC hashes the key first.
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::sign_bytes(c.key, crypto::ByteView(c.message)), c.mac) << c.why;
    EXPECT_TRUE(crypto::verify_signature(c.key, crypto::ByteView(c.message), c.mac)) << c.why;
  }
}

TEST(Signature, VerificationIsExact) {
  const Bytes key = to_bytes("webhook secret");
  const std::string sig = crypto::sign_bytes(key, std::string_view("payload"));
  std::string upper = sig;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string changed = sig;
  // Picks a digit that differs from the last one yet is still valid hex, so the refusal is due to
  // the value and not to the form.
  changed.back() = changed.back() == '0' ? '1' : '0';

  struct Case {
    const char* why;
    std::string signature;
    bool accepted;
  };
  // Surrounding white space is forgiven, letter case is not. The last case is 63 digits and one
  // stray byte, 64 in all, so a length check alone would let it through.
  const Case cases[] = {
      {"the signature itself", sig, true},
      {"with a trailing line feed", sig + "\n", true},
      {"with spaces around", "  " + sig + " ", true},
      {"in upper case", upper, false},
      {"one digit changed", changed, false},
      {"truncated", sig.substr(0, 63), false},
      {"with a byte more", sig + "0", false},
      {"empty", "", false},
      {"not UTF-8", sig.substr(0, 63) + "\xff", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crypto::verify_signature(key, std::string_view("payload"), c.signature), c.accepted) << c.why;
  // A correct signature fails as soon as either the key or the message differs.
  EXPECT_FALSE(crypto::verify_signature(to_bytes("other key"), std::string_view("payload"), sig));
  EXPECT_FALSE(crypto::verify_signature(key, std::string_view("payload!"), sig));
}

TEST(Subkey, IsTheHmacOfTheLabelUnderTheKey) {
  const auto key = test_key(3);
  const auto a = crypto::subkey(key, std::string_view("signed-url"));
  std::string hex;
  // The two-digit format keeps leading zeros; without it a byte such as 0x0a would give one digit
  // and the comparison with the signature would fail.
  for (auto b : a) hex += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, crypto::sign_bytes(key, std::string_view("signed-url")));
  // Changing the label or the key alone must change the subkey, which keeps uses with different
  // labels apart.
  EXPECT_NE(a, crypto::subkey(key, std::string_view("other")));
  EXPECT_NE(a, crypto::subkey(test_key(4), std::string_view("signed-url")));
}

// ---- tokens ----

TEST(Token, LengthsAndAlphabet) {
  // Pairs of random bytes and expected characters, at six bits a character rounded up: 32 bytes
  // are 256 bits, which need 43 characters, and 1 byte needs 2.
  const std::pair<std::size_t, std::size_t> sizes[] = {{32, 43}, {24, 32}, {48, 64}, {1, 2}, {0, 0}};
  for (auto [bytes, chars] : sizes) {
    const auto token = crypto::random_token(bytes);
    EXPECT_EQ(token.size(), chars) << bytes;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
    // Decoding back proves that the token carries the full number of bytes asked for, not just
    // text of the right length.
    auto decoded = crypto::base64url_decode(token);
    ASSERT_TRUE(decoded) << token;
    EXPECT_EQ(decoded->size(), bytes);
  }
  EXPECT_NE(crypto::random_token(32), crypto::random_token(32));
}

// ---- passwords ----

TEST(Password, HashIsAnArgon2idPhcStringThatVerifies) {
  auto hash = crypto::hash_password("correct horse battery");
  ASSERT_TRUE(hash) << hash.error().detail();
  // Pins the cost parameters as well as the form. In unpadded base64 the 22 characters are a
  // 16-byte salt and the 43 a 32-byte hash.
  EXPECT_TRUE(
      std::regex_match(*hash, std::regex(R"(\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43})")))
      << *hash;
  EXPECT_TRUE(crypto::verify_password("correct horse battery", *hash));
  EXPECT_FALSE(crypto::verify_password("correct horse batterY", *hash));
  EXPECT_FALSE(crypto::verify_password("", *hash));
  auto again = crypto::hash_password("correct horse battery");
  ASSERT_TRUE(again);
  EXPECT_NE(*hash, *again) << "a fresh salt each time";
}

TEST(Password, VerificationUsesTheParametersOfTheStoredString) {
  // Written with other costs and another variant, as an older or other program might have.
  std::array<std::uint8_t, 16> salt{};
  // A fixed salt makes the encoded strings the same on every run.
  salt.fill(9);
  for (argon2_type type : {Argon2_id, Argon2_i}) {
    char encoded[160];
    // Calls the library directly with one pass, 1024 KiB and one lane, unlike the costs
    // hash_password writes. The null output buffer means that only the encoded string is wanted,
    // and 5 is the length of "senha".
    ASSERT_EQ(argon2_hash(1, 1024, 1, "senha", 5, salt.data(), salt.size(), nullptr, 32, encoded, sizeof encoded, type,
                          ARGON2_VERSION_13),
              ARGON2_OK);
    EXPECT_TRUE(crypto::verify_password("senha", encoded)) << encoded;
    EXPECT_FALSE(crypto::verify_password("senhas", encoded)) << encoded;
  }
}

TEST(Password, AStoredValueThatIsNotAPhcStringIsFalse) {
  auto hash = crypto::hash_password("pw");
  ASSERT_TRUE(hash);
  // The last three start from a real hash of the right password, so only the damage can make them
  // fail. The appended NUL stays part of the string's length; a check that stopped at the first
  // NUL would accept it. Dropping nine characters removes "$argon2id", which leaves an unknown
  // variant name before otherwise intact parameters.
  const std::string stored[] = {
      "",
      "pw",
      "$2b$12$abcdefghijklmnopqrstuv",
      "$argon2id$",
      "$argon2id$v=19$m=19456,t=2,p=1$",
      hash->substr(0, hash->size() - 1),
      std::string(*hash).append(1, '\0'),
      "$argon2x" + hash->substr(9),
  };
  for (const auto& s : stored) EXPECT_FALSE(crypto::verify_password("pw", s)) << s;
}

// ---- sealing ----

TEST(Seal, RoundTripsAndIs28BytesLonger) {
  const auto key = test_key(1);
  for (std::string_view plain :
       {std::string_view(""), std::string_view("x"), std::string_view("segmento de transcrição")}) {
    auto sealed = crypto::seal(key, "chunk:abc", bytes_of(plain));
    ASSERT_TRUE(sealed);
    // The 28 bytes are a 12-byte nonce and a 16-byte tag. Sizes count bytes, not characters: the
    // last text has 23 characters but 25 bytes, so it seals to 53.
    EXPECT_EQ(sealed->size(), plain.size() + 28);
    auto opened = crypto::open_text(key, "chunk:abc", *sealed);
    ASSERT_TRUE(opened) << opened.error().detail();
    EXPECT_EQ(*opened, plain);
  }
  auto a = crypto::seal(key, "chunk:abc", bytes_of("same"));
  auto b = crypto::seal(key, "chunk:abc", bytes_of("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "a fresh nonce per seal";
  // Compares just the leading nonces, since the whole values could differ in other places while
  // the nonce repeated.
  EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));
}

TEST(Seal, OpeningRefusesAnythingElse) {
  const auto key = test_key(1);
  auto sealed = crypto::seal(key, "segment:1", bytes_of("texto"));
  ASSERT_TRUE(sealed);

  // Demands the same kind and detail for each of these refusals, so the error does not tell a
  // wrong label from a wrong key or altered bytes.
  auto rejected = [](const base::Result<Bytes>& r) {
    return !r && r.error().kind() == ErrorKind::Internal && r.error().detail() == "ciphertext rejected";
  };
  EXPECT_TRUE(rejected(crypto::open(key, "segment:2", *sealed))) << "another record's label";
  EXPECT_TRUE(rejected(crypto::open(key, "", *sealed))) << "no label";
  EXPECT_TRUE(rejected(crypto::open(test_key(2), "segment:1", *sealed))) << "another key";
  // Flips the lowest bit of one byte at a time, over all 33 bytes of the sealed five-letter text.
  for (std::size_t i = 0; i < sealed->size(); ++i) {  // nonce, ciphertext and tag alike
    Bytes altered = *sealed;
    altered[i] ^= 0x01;
    EXPECT_TRUE(rejected(crypto::open(key, "segment:1", altered))) << "byte " << i;
  }
  Bytes longer = *sealed;
  longer.push_back(0);
  EXPECT_TRUE(rejected(crypto::open(key, "segment:1", longer)));

  // Sealing nothing gives the smallest value that can open, 28 bytes. One byte less is refused for
  // its length, with a detail of its own.
  auto empty = crypto::seal(key, "x", Bytes{});
  ASSERT_TRUE(empty);
  Bytes short_value(empty->begin(), empty->end() - 1);
  auto too_short = crypto::open(key, "x", short_value);
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().detail(), "ciphertext too short");
  EXPECT_TRUE(crypto::open(key, "x", *empty)) << "28 bytes open to nothing";
}

TEST(Seal, OpenTextRefusesBytesThatAreNotUtf8) {
  const auto key = test_key(5);
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue one. Sealing takes any bytes,
  // so the value itself is genuine and only the text check of open_text can refuse it, hence the
  // different detail.
  auto sealed = crypto::seal(key, "c", to_bytes("\xc3\x28"));
  ASSERT_TRUE(sealed);
  auto text = crypto::open_text(key, "c", *sealed);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(text.error().detail(), "ciphertext not utf-8");
}

}  // namespace
