#include "selection_rules.hpp"

#include <openssl/evp.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>

namespace insertion {

namespace {

using nlohmann::json;

// Calls `f` with each code point of UTF-8 text; a malformed byte counts as U+FFFD.
template <typename F>
void forEachCodePoint(std::string_view text, F f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) {
      f(char32_t{0xFFFD});
      ++i;
      continue;
    }
    char32_t c = n == 1 ? lead : n == 2 ? (lead & 0x1F) : n == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    f(c);
    i += n;
  }
}

// Something besides white space and line breaks.
bool hasContent(std::string_view text) {
  bool content = false;
  forEachCodePoint(text, [&content](char32_t c) {
    if (!u_isUWhiteSpace(static_cast<UChar32>(c))) content = true;
  });
  return content;
}

bool inRange(char32_t c, char32_t low, char32_t high) { return c >= low && c <= high; }

constexpr std::array<std::string_view, 13> kTerminalApps = {
    "com.apple.Terminal", "com.googlecode.iterm2", "dev.warp.Warp-Stable", "dev.warp.Warp", "com.mitchellh.ghostty",
    "com.github.wez.wezterm", "net.kovidgoyal.kitty", "org.alacritty", "io.alacritty",
    // The Linux terminals of the desktop's identity table.
    "org.xterm.XTerm", "org.gnome.Terminal", "org.kde.konsole", "org.xfce.Terminal"};

constexpr std::array<std::string_view, 3> kEditableRoles = {"AXTextField", "AXTextArea", "AXComboBox"};
constexpr std::array<std::string_view, 4> kRefusedWords = {"terminal", "xterm", "password", "securetextfield"};

bool bundlePart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  forEachCodePoint(text, [&units](char32_t c) { units += c > 0xFFFF ? 2 : 1; });
  return units;
}

std::string firstCharacters(std::string_view text, std::size_t n) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) return std::string(text);
  it->setText(u);
  int32_t end = it->first();
  for (std::size_t i = 0; i < n; ++i) {
    int32_t next = it->next();
    if (next == icu::BreakIterator::DONE) return std::string(text);
    end = next;
  }
  std::string out;
  u.tempSubString(0, end).toUTF8String(out);
  return out;
}

bool safeText(std::string_view text, std::size_t limit) {
  if (!hasContent(text) || utf16Length(text) > limit) return false;
  bool clean = true;
  forEachCodePoint(text, [&clean](char32_t c) {
    if ((c <= 0x1F && c != 0x09 && c != 0x0A && c != 0x0D) || inRange(c, 0x7F, 0x9F) || inRange(c, 0x202A, 0x202E) ||
        inRange(c, 0x2066, 0x2069))
      clean = false;
  });
  return clean;
}

bool insertableText(std::string_view text) {
  if (!hasContent(text) || utf16Length(text) > kMaxInsertUnits) return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != 0x09 && b != 0x0A && b != 0x0D) || b == 0x7F) return false;
  }
  return true;
}

std::optional<json> foregroundIdentity(int pid, const std::optional<std::string>& bundle) {
  if (pid < 1 || !bundle) return std::nullopt;
  const std::string& b = *bundle;
  if (b.empty() || b.size() > kMaxBundleUnits) return std::nullopt;  // ASCII only: bytes are units
  std::size_t parts = 1;
  bool empty_part = true;
  for (char c : b) {
    if (c == '.') {
      if (empty_part) return std::nullopt;
      ++parts;
      empty_part = true;
    } else if (bundlePart(c)) {
      empty_part = false;
    } else {
      return std::nullopt;
    }
  }
  if (empty_part || parts < 2) return std::nullopt;
  return json{{"pid", pid}, {"bundleId", b}};
}

bool terminalApp(std::string_view bundle) {
  for (auto t : kTerminalApps) {
    if (t == bundle) return true;
  }
  return false;
}

bool acceptableField(const FieldFacts& field) {
  if (!field.role) return false;
  bool editable = false;
  for (auto r : kEditableRoles) editable = editable || *field.role == r;
  if (!editable) return false;
  if (field.subrole && *field.subrole == "AXSecureTextField") return false;
  std::string described = field.identifier + " " + field.description + " " + field.subrole.value_or("");
  for (char& c : described) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto word : kRefusedWords) {
    if (described.find(word) != std::string::npos) return false;
  }
  return field.enabled != false;
}

std::string snapshotRecordBytes(const SnapshotRecord& r) {
  json record = {{"pid", r.pid},
                 {"element", std::to_string(r.element)},
                 {"window", r.window ? std::to_string(*r.window) : std::string()},
                 {"identifier", r.identifier},
                 {"role", r.role},
                 {"rangeLocation", r.rangeLocation},
                 {"rangeLength", r.rangeLength},
                 {"text", r.text}};
  try {
    return record.dump();  // an object's keys come out sorted
  } catch (const json::exception&) {
    return {};
  }
}

std::string selectionToken(const SnapshotRecord& record) {
  std::string bytes = snapshotRecordBytes(record);
  if (bytes.empty()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned int i = 0; i < length; ++i) {
    token.push_back(kHex[digest[i] >> 4]);
    token.push_back(kHex[digest[i] & 0x0F]);
  }
  return token;
}

bool tokenForm(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<int> targetPid(const json& request) {
  auto it = request.find("targetPid");
  if (it == request.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v >= 1 && v <= 2147483647u) return static_cast<int>(v);
  } else if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 1 && v <= 2147483647) return static_cast<int>(v);
  }
  return std::nullopt;
}

namespace {

bool onlyKeys(const json& request, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : request.items()) {
    bool known = false;
    for (auto a : allowed) known = known || key == a;
    if (!known) return false;
  }
  return true;
}

bool intentGiven(const json& request) {
  auto it = request.find("intent");
  return it != request.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

bool selectionRequestForm(const json& request) {
  return request.is_object() && onlyKeys(request, {"action", "intent", "targetPid"}) && intentGiven(request) &&
         targetPid(request);
}

bool insertRequestForm(const json& request) {
  if (!request.is_object() || !onlyKeys(request, {"action", "intent", "targetPid", "text", "selectionToken"}))
    return false;
  auto text = request.find("text");
  if (!intentGiven(request) || !targetPid(request) || text == request.end() || !text->is_string()) return false;
  const auto& t = text->get_ref<const std::string&>();
  if (!insertableText(t)) return false;
  auto token = request.find("selectionToken");
  if (token == request.end()) return true;
  return token->is_string() && tokenForm(token->get_ref<const std::string&>()) && safeText(t, kMaxSelectionUnits);
}

}  // namespace insertion
