/*
 * Turns the sound server's inventory and a few permission probes into the JSON replies about
 * microphones and readiness. An inventory goes through devicesFrom, which filters it into rows, a
 * default UID and an index map that agree with each other; devicesReply and microphoneAvailable
 * read only that result. readStatusFacts takes one inventory for both the microphone word and the
 * device list, and statusObject derives its reply from those facts without reading anything more.
 * No state is kept here between calls.
 */
#include "devices.hpp"

#include "accessibility.hpp"
#include "desktop.hpp"
#include "emit.hpp"
#include "speech.hpp"

namespace nereo {

namespace audio = tools::platform::audio;

namespace {

// Decodes UTF-8 into code points; a byte that does not start a valid sequence reads as U+FFFD.
std::u32string decode(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xE2 >> 4 is 0xE, so 3. A continuation byte,
    // or 0xF8 and above, gives 0 and is refused.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + static_cast<size_t>(len) <= s.size();
    // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. The length test above
    // keeps the index in range, and the loop stops at the first byte that is not a continuation.
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point each length may carry, indexed by len. C0 80 decodes to 0, below
    // 0x80, so this overlong form is refused, as are surrogates.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so a good character after a broken sequence survives: E2 82 41
      // gives two U+FFFD and then "A".
      ++i;
    } else {
      out.push_back(cp);
      i += static_cast<size_t>(len);
    }
  }
  return out;
}

// The inverse of decode for valid text: U+00E9 becomes C3 A9. Code points are not range-checked,
// so the input should be what decode yields.
std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Control characters, and the bidirectional embedding, override and isolate marks.
bool removed(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Code points above 0xFFFF take a surrogate pair, so 128 of them already fill the 256 units a UID
// may have.
size_t utf16_units(std::u32string_view s) {
  size_t n = 0;
  for (char32_t c : s) n += c > 0xFFFF ? 2 : 1;
  return n;
}

}  // namespace

// Cuts by code point, so no multibyte character is split. The cut comes before the removal: ten
// control characters among the first 200 leave 190, and later text does not move up to fill the
// gap.
std::string cleanDeviceName(std::string_view name) {
  std::u32string text = decode(name);
  if (text.size() > kMaxNameCharacters) text.resize(kMaxNameCharacters);
  std::u32string kept;
  for (char32_t c : text) {
    if (!removed(c)) kept.push_back(c);
  }
  return encode(kept);
}

MicrophoneDevices devicesFrom(const audio::Inventory& inventory) {
  MicrophoneDevices out;
  if (!inventory.listed || inventory.sources.size() > kMaxSources) return out;
  for (const auto& source : inventory.sources) {
    if (source.monitor) continue;  // the sound of an output, not an input
    std::string name = cleanDeviceName(source.description);
    std::u32string uid = decode(source.name);
    // The round trip finds invalid UTF-8: a byte 0xFF decodes to U+FFFD and comes back as EF BF
    // BD, which differs from the source's name.
    bool bad_uid = uid.empty() || utf16_units(uid) > kMaxUidUnits || encode(uid) != source.name;
    for (char32_t c : uid) bad_uid = bad_uid || removed(c);
    // The first accepted source of a name wins. Skipped sources enter neither rows nor id, so both
    // hold the same UIDs.
    if (bad_uid || name.empty() || out.id.contains(source.name)) continue;
    bool is_default = inventory.default_source && *inventory.default_source == source.name;
    out.rows.push_back({source.name, name, is_default, source.available});
    out.id.emplace(source.name, source.index);
    // Set only past the filters, so a default source that is a monitor or was rejected leaves
    // default_uid empty.
    if (is_default) out.default_uid = source.name;
  }
  return out;
}

MicrophoneDevices microphoneDevices() { return devicesFrom(audio::readInventory()); }

nlohmann::json devicesReply(const MicrophoneDevices& devices) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : devices.rows) {
    rows.push_back({{"uid", r.uid}, {"name", r.name}, {"isDefault", r.is_default}, {"available", r.available}});
  }
  nlohmann::json reply = {{"devices", rows}, {"defaultUID", nullptr}};
  if (devices.default_uid) reply["defaultUID"] = *devices.default_uid;
  return reply;
}

// With no default among the rows, "default" is unavailable; a UID that is not listed is
// unavailable too.
bool microphoneAvailable(const MicrophoneDevices& devices, std::string_view microphone_id) {
  std::optional<std::string> target;
  if (microphone_id == "default") {
    target = devices.default_uid;
  } else {
    target = std::string(microphone_id);
  }
  if (!target) return false;
  for (const auto& r : devices.rows) {
    if (r.uid == *target) return r.available;
  }
  return false;
}

// A refusal is tested first, so it wins over anything still undetermined. With "whisper" the
// speech word does not count: microphone authorized, speech denied and screen true give "ready",
// but "denied" with "apple". Accessibility and microphone availability are reported without
// changing the overall word.
nlohmann::json statusObject(const StatusFacts& f, const std::string& locale, const std::string& engine,
                            const std::string& microphone_id) {
  const bool whisper = engine == "whisper";
  auto refused = [](const std::string& word) { return word == "denied" || word == "restricted"; };
  std::string overall = "not-determined";
  if (refused(f.microphone) || (!whisper && refused(f.speech))) {
    overall = "denied";
  } else if (f.microphone == "authorized" && (f.speech == "authorized" || whisper) && f.screen) {
    overall = "ready";
  }
  return {
      {"status", overall},
      {"microphone", f.microphone},
      {"speech", f.speech},
      {"screen", f.screen ? "authorized" : "not-determined"},
      {"accessibility", f.accessibility ? "authorized" : "not-determined"},
      {"localAvailable", whisper || f.recognizer},
      {"locale", locale},
      {"engine", engine},
      {"requiresSpeech", !whisper},
      {"microphoneAvailable", microphoneAvailable(f.devices, microphone_id)},
  };
}

std::string microphonePermission(audio::Access access) {
  switch (access) {
    case audio::Access::accepted: return "authorized";
    case audio::Access::refused: return "denied";
    case audio::Access::absent: break;
  }
  return "not-determined";
}

StatusFacts readStatusFacts(const std::string& locale, const std::string& engine) {
  StatusFacts f;
  audio::Inventory inventory = audio::readInventory();
  f.microphone = microphonePermission(inventory.access);
  f.speech = "authorized";  // recognition runs offline in this process: nothing to grant
  f.screen = tools::platform::desktop::screenAccess();
  f.accessibility = tools::platform::accessibility::trusted();
  // With "whisper" the recogniser lookup is skipped and the fact stays false; statusObject still
  // reports localAvailable as true for that engine.
  f.recognizer = engine != "whisper" && tools::platform::speech::recognizerAvailable(locale);
  f.devices = devicesFrom(inventory);
  return f;
}

nlohmann::json status(const std::string& locale, const std::string& engine, const std::string& microphone_id) {
  return statusObject(readStatusFacts(locale, engine), locale, engine, microphone_id);
}

// The two unnamed flags have no effect on the answer.
void authorize(const std::string& locale, bool, bool, const std::string& engine, const std::string& microphone_id) {
  tools::emit(status(locale, engine, microphone_id));
  tools::exitProcess(0);
}

}  // namespace nereo
