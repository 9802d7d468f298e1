#include "providers/calendar/caldav.hpp"

#include <expat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "domain/text.hpp"
#include "domain/url.hpp"

namespace providers::calendar {

namespace urls = boost::urls;

const std::string_view kPropfindAccount =
    R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
    R"(<d:prop><d:current-user-principal/><c:calendar-home-set/><d:resourcetype/><d:displayname/>)"
    R"(<c:supported-calendar-component-set/></d:prop></d:propfind>)";
const std::string_view kPropfindListing =
    R"(<?xml version="1.0" encoding="utf-8"?><d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
    R"(<d:prop><d:resourcetype/><d:displayname/><c:supported-calendar-component-set/></d:prop></d:propfind>)";

namespace {

constexpr std::size_t kPropfindLimit = 4000000;
constexpr std::size_t kMaxCollections = 30;
constexpr std::size_t kNameChars = 80;

ProviderError refused(std::string message) {
  return ProviderError{std::move(message), std::nullopt, ProviderErrorKind::Permanent};
}

// Written in place of an ill-formed byte of a CDATA section.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// What begins an escape in the names of a text whose names are escaped (Reading, below).
constexpr char kEscape = '_';
constexpr std::string_view kHexDigits = "0123456789abcdef";

// A name as its tag wrote it, from the name the parser read in a text whose names were escaped
// (Reading): "__" is "_", and "_" with two hexadecimal digits the byte they write; then decoded as
// UTF-8 with U+FFFD in place of each ill-formed byte.
std::string unescaped_name(std::string_view name) {
  std::string bytes;
  bytes.reserve(name.size());
  auto digit = [](char c) { return static_cast<int>(kHexDigits.find(c)); };
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != kEscape || i + 1 >= name.size()) {
      bytes += name[i];
    } else if (name[i + 1] == kEscape) {
      bytes += kEscape;
      ++i;
    } else if (i + 2 < name.size() && digit(name[i + 1]) >= 0 && digit(name[i + 2]) >= 0) {
      bytes += static_cast<char>(digit(name[i + 1]) * 16 + digit(name[i + 2]));
      i += 2;
    } else {
      bytes += name[i];
    }
  }
  return domain::text::valid_utf8(bytes);
}

// The local part of a tag's or an attribute's name: what follows its first ":"; as its tag wrote
// it when the text's names were escaped.
std::string local_name(const char* qualified, bool escaped) {
  std::string_view name(qualified);
  std::size_t colon = name.find(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return escaped ? unescaped_name(name) : std::string(name);
}

bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What the expat callbacks build. The counts follow a reader that hands out one event per tag,
// text run, CDATA section, comment, declaration or processing instruction. The memory the tree
// keeps is taken from the budget as it is made: each element's name, attributes and text, and the
// room of each list of children.
struct Builder {
  XML_Parser parser = nullptr;
  domain::ical::WorkBudget* budget = nullptr;
  bool escaped_names = false;  // the text's names are escaped (Reading)
  std::vector<Node> stack;
  std::size_t events = 0;
  bool in_text = false;  // the last event was character data outside CDATA
  bool in_cdata = false;
  std::size_t calls = 0;  // of the handlers: the parser's progress through the text
  std::optional<XmlFailure> failed;

  void fail(XmlFailure why = XmlFailure::Invalid) {
    if (!failed) {
      failed = why;
      XML_StopParser(parser, XML_FALSE);
    }
  }

  // Takes the memory of `bytes` kept; false, and the document refused, when the budget cannot.
  bool keep(std::size_t bytes) {
    if (budget->take_kept(bytes)) return true;
    fail(XmlFailure::OverBudget);
    return false;
  }

  // One new event; false when the document must be refused.
  bool event() {
    in_text = false;
    if (failed) return false;
    if (stack.size() > kMaxXmlDepth + 1) {
      fail();
      return false;
    }
    if (++events >= kMaxXmlEvents) {
      fail();
      return false;
    }
    return true;
  }

  // Appends a finished element to the children of the top node. A list that grows takes its new
  // room from the budget while the old one still holds the children, and gives the old one back.
  void adopt(Node node) {
    std::vector<Node>& children = stack.back().children;
    if (children.size() == children.capacity()) {
      const std::size_t old = children.capacity();
      const std::size_t room = std::max<std::size_t>(4, old * 2);
      if (!keep(room * sizeof(Node))) return;
      children.reserve(room);
      budget->give_back(static_cast<std::int64_t>(old * sizeof(Node)));
    }
    children.push_back(std::move(node));
  }

  // Appends character data to the top node's text; a text that grows takes its new room from the
  // budget while the old one still holds it, and gives the old one back.
  void append_text(const XML_Char* s, std::size_t n) {
    std::string& text = stack.back().text;
    if (text.capacity() - text.size() < n) {
      const std::size_t old = domain::ical::kept_text(text.capacity());
      const std::size_t room = std::max(text.size() + n, text.capacity() * 2);
      if (!keep(domain::ical::kept_text(room))) return;
      text.reserve(room);
      budget->give_back(static_cast<std::int64_t>(old));
    }
    text.append(s, n);
  }
};

// The builder of a handler's call, counting the call.
Builder& of(void* user) {
  Builder& b = *static_cast<Builder*>(user);
  ++b.calls;
  return b;
}

void on_start(void* user, const XML_Char* name, const XML_Char** atts) {
  Builder& b = of(user);
  if (!b.event()) return;
  Node node;
  node.name = local_name(name, b.escaped_names);
  std::size_t count = 0;
  for (const XML_Char** a = atts; a && a[0]; a += 2) ++count;
  if (!b.keep(domain::ical::kept_text(node.name.capacity()) + count * sizeof(std::pair<std::string, std::string>)))
    return;
  node.attributes.reserve(count);
  for (const XML_Char** a = atts; a && a[0]; a += 2) {
    auto& [key, value] = node.attributes.emplace_back(local_name(a[0], b.escaped_names), a[1] ? a[1] : "");
    if (!b.keep(domain::ical::kept_text(key.capacity()) + domain::ical::kept_text(value.capacity()))) return;
  }
  b.stack.push_back(std::move(node));
}

void on_end(void* user, const XML_Char*) {
  Builder& b = of(user);
  // The end of an empty-element tag belongs to the event of its start.
  bool empty_tag = XML_GetCurrentByteCount(b.parser) == 0;
  if (!empty_tag && !b.event()) return;
  b.in_text = false;
  if (b.failed) return;
  if (b.stack.size() < 2) {
    b.fail();
    return;
  }
  Node done = std::move(b.stack.back());
  b.stack.pop_back();
  b.adopt(std::move(done));
}

void on_text(void* user, const XML_Char* s, int len) {
  Builder& b = of(user);
  if (b.failed) return;
  if (!b.in_cdata && !b.in_text) {
    if (!b.event()) return;
    b.in_text = true;
  }
  b.append_text(s, static_cast<std::size_t>(len));
}

void on_cdata_start(void* user) {
  Builder& b = of(user);
  if (b.event()) b.in_cdata = true;
}

void on_cdata_end(void* user) {
  Builder& b = of(user);
  b.in_cdata = false;
  b.in_text = false;
}

void on_comment(void* user, const XML_Char*) { of(user).event(); }
void on_pi(void* user, const XML_Char*, const XML_Char*) { of(user).event(); }
void on_decl(void* user, const XML_Char*, const XML_Char*, int) { of(user).event(); }

// A document type declaration is refused as it begins, before any declaration inside it is read:
// an attribute default it declared would be copied into every element that names its attribute.
void on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) { of(user).fail(); }

// Declared entities are not expanded: a document that declares one is refused.
void on_entity_decl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                    const XML_Char*, const XML_Char*) {
  of(user).fail();
}

// A reference to an entity that the parser could not read (declared in an external subset).
void on_skipped_entity(void* user, const XML_Char*, int) { of(user).fail(); }

// The parts of an XML text as the parser reads it, each byte in one, in the order of the text. The
// reading follows the parser's up to the first place where it would stop; what comes after that
// place is never read by it.
enum class Region : std::uint8_t {
  Text,     // character data; also the "<!" of a declaration, which the reader refuses
  Tag,      // a start or end tag but its attribute values: "<", names, white space, "=", the
            // quotes, "/" and ">"
  Value,    // an attribute value, between its quotes
  Cdata,    // a CDATA section, "<![CDATA[" and "]]>" included
  Ignored,  // a comment or a processing instruction (the XML declaration among them), whole
};

// The next place of each of a few bytes in a text, each found once past where it was last looked
// for (memchr), so that a walk over the text looks at each byte once for each of them.
class NextOf {
 public:
  NextOf(std::string_view s, std::string_view bytes) : s_(s), bytes_(bytes) { at_.fill(kUnknown); }

  // The first place at or after `from` of any of the bytes, or the size of the text.
  std::size_t any(std::size_t from) {
    std::size_t first = s_.size();
    for (std::size_t k = 0; k < bytes_.size(); ++k) first = std::min(first, one(k, from));
    return first;
  }
  // The first place at or after `from` of the k-th byte, or the size of the text.
  std::size_t one(std::size_t k, std::size_t from) {
    if (at_[k] == kUnknown || at_[k] < from) {
      const void* found = from < s_.size() ? std::memchr(s_.data() + from, bytes_[k], s_.size() - from) : nullptr;
      at_[k] = found ? static_cast<std::size_t>(static_cast<const char*>(found) - s_.data()) : s_.size();
    }
    return at_[k];
  }

 private:
  static constexpr std::size_t kUnknown = std::numeric_limits<std::size_t>::max();
  std::string_view s_;
  std::string_view bytes_;
  std::array<std::size_t, 4> at_;  // the last place found of each byte, kUnknown before it is looked for
};

// Hands each region of the text to `see.part(region, from, to)` in order, and each tag, comment
// and processing instruction, which the parser reads only whole, to `see.whole(from, to)` after
// its parts (a CDATA section, like character data, it hands out as it reads it).
template <class See>
void walk(std::string_view s, See& see) {
  // Past `end` from `at`, or the end of the text.
  auto past = [&](std::size_t at, std::string_view end) {
    const std::size_t found = s.find(end, std::min(at, s.size()));
    return found == std::string_view::npos ? s.size() : found + end.size();
  };
  // What ends a part of a tag: "<", ">" and the quotes around a value.
  constexpr std::string_view kTagBytes = "<>\"'";
  NextOf next(s, kTagBytes);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t open = next.one(0, i);
    if (open == s.size()) {
      see.part(Region::Text, i, s.size());
      return;
    }
    if (open > i) see.part(Region::Text, i, open);
    const std::string_view rest = s.substr(open + 1);
    Region whole = Region::Ignored;
    if (rest.starts_with("!--")) {
      i = past(open + 4, "-->");
    } else if (rest.starts_with("![CDATA[")) {
      i = past(open + 9, "]]>");
      whole = Region::Cdata;
    } else if (rest.starts_with("?")) {
      i = past(open + 2, "?>");
    } else if (rest.starts_with("!")) {
      i = open + 1;
      see.part(Region::Text, open, i);
      continue;
    } else {
      // A start or end tag, up to its ">"; a "<" outside its values ends the parser's reading.
      std::size_t from = open;
      i = next.any(open + 1);
      while (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        see.part(Region::Tag, from, i + 1);
        const std::size_t close = next.one(s[i] == '"' ? 2 : 3, i + 1);
        see.part(Region::Value, i + 1, close);
        from = close;  // the closing quote begins the tag's next part
        i = next.any(std::min(close + 1, s.size()));
      }
      if (i < s.size() && s[i] == '>') ++i;
      see.part(Region::Tag, from, i);
      see.whole(open, i);
      continue;
    }
    see.part(whole, open, i);
    if (whole == Region::Ignored) see.whole(open, i);
  }
}

// True for a code point that XML allows in a text.
bool xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// True when each "&" of an attribute value begins a reference the parser resolves: one of the five
// predefined entities, or a character reference to a character XML allows ("&#" and decimal
// digits, or "&#x" and hexadecimal ones, then ";"). The parser refuses the text at any other.
bool references_resolve(std::string_view value) {
  for (std::size_t at = value.find('&'); at != std::string_view::npos; at = value.find('&', at + 1)) {
    const std::size_t end = value.find(';', at);
    if (end == std::string_view::npos) return false;
    std::string_view name = value.substr(at + 1, end - at - 1);
    if (name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot") continue;
    if (!name.starts_with('#')) return false;
    name.remove_prefix(1);
    const bool hex = name.starts_with('x');
    if (hex) name.remove_prefix(1);
    if (name.empty()) return false;
    std::uint32_t c = 0;
    for (const char d : name) {
      const int digit = d >= '0' && d <= '9'          ? d - '0'
                        : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                        : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                      : -1;
      if (digit < 0) return false;
      c = c * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      if (c > 0x10FFFF) return false;
    }
    if (!xml_char(c)) return false;
  }
  return true;
}

// How many bytes of the text are `one` or `other`: counted in blocks small enough for a byte to
// hold each block's count, which the compiler counts many bytes at a time.
std::int64_t count_of(std::string_view s, char one, char other = '\0') {
  constexpr std::size_t kBlock = 255;
  std::int64_t count = 0;
  for (std::size_t at = 0; at < s.size(); at += kBlock) {
    std::uint8_t block = 0;
    for (std::size_t i = at, end = std::min(at + kBlock, s.size()); i < end; ++i)
      block += (s[i] == one) | (s[i] == other);
    count += block;
  }
  return count;
}

// The first byte at or after `at` that is not ASCII, or the size of the text; eight at a time.
std::size_t past_ascii(std::string_view s, std::size_t at) {
  for (; at + 8 <= s.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + at, 8);
    if (word & 0x8080808080808080) break;
  }
  while (at < s.size() && static_cast<unsigned char>(s[at]) < 0x80) ++at;
  return at;
}

// The ill-formed UTF-8 bytes of a part of the text (those domain::text::valid_utf8 replaces).
std::size_t ill_formed(std::string_view part) {
  std::size_t bad = 0;
  for (std::size_t i = past_ascii(part, 0); i < part.size(); i = past_ascii(part, i)) {
    const std::size_t n = domain::text::utf8_length(part, i);
    bad += n == 0;
    i += n == 0 ? 1 : n;
  }
  return bad;
}

// True when the text is well-formed UTF-8; it stops at the first byte that is not.
bool well_formed(std::string_view s) {
  for (std::size_t i = past_ascii(s, 0); i < s.size(); i = past_ascii(s, i)) {
    const std::size_t n = domain::text::utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// What a text asks of the parser, and how its bytes that are not UTF-8 are read, found by walks of
// it (`walk`), which follow the parser's own reading of the text up to the first place where it
// would stop: so the count is never below what the parser builds, and a repair never falls on a
// byte that the parser reads in another part of the text than the walk does.
//   - The work: the attributes of its tags (an "=" in a tag, outside a value) and the bytes of its
//     tags, comments and processing instructions past their first kLongMarkupBytes
//     (kLongMarkupWork), found first, by a walk that memchr makes at a small part of the cost of
//     reading text of the text's length; then its "<" (tags, CDATA sections, comments,
//     declarations), its line breaks and its references ("&"), each of which the parser hands out,
//     or writes into a value, on its own.
//   - The repairs, since the parser refuses a text of ill-formed UTF-8 anywhere: an ill-formed byte
//     of a CDATA section becomes U+FFFD; one of a comment or a processing instruction, which are
//     not read, an "a" (never a "-" nor a "?" that could end it, nor the "x", "m" and "l" of a
//     reserved name); an attribute value of an ill-formed byte, or with a reference the parser
//     would not resolve, is made empty. The names of tags cannot hold U+FFFD, which the parser
//     refuses in a name: when one holds an ill-formed byte, the names of every tag are escaped,
//     "_" written "__" and an ill-formed byte "_" and its two hexadecimal digits, which keeps two
//     names equal or different as their bytes were (an end tag must repeat its start's name, and
//     two attributes of a tag must differ), and the reader undoes it (unescaped_name). The bytes
//     of character data stay as they are: the parser refuses the text for them.
struct Reading {
  std::int64_t attributes = 0;
  std::int64_t long_bytes = 0;  // bytes of tags, comments and processing instructions past kLongMarkupBytes
  std::int64_t opens = 0;
  std::int64_t breaks = 0;
  std::int64_t references = 0;
  bool repair = false;        // some part is read otherwise than as its bytes stand
  bool escape_names = false;  // some tag holds an ill-formed byte
  std::size_t size = 0;       // of the text as repaired, its names escaped when they must be

  std::int64_t markup_work() const { return attributes * kAttributeWork + long_bytes * kLongMarkupWork; }
  std::int64_t separate_work() const { return opens * kMarkupWork + (breaks + references) * kSeparateWork; }
};

// How many bytes of the part are `c`, found with memchr: for a byte seldom there, as "=" and "_"
// are in the parts of a tag.
std::int64_t count_sparse(std::string_view part, char c) {
  std::int64_t count = 0;
  const char* end = part.data() + part.size();
  for (const char* at = part.data(); at < end; ++at) {
    at = static_cast<const char*>(std::memchr(at, c, static_cast<std::size_t>(end - at)));
    if (!at) break;
    ++count;
  }
  return count;
}

// Counts the attributes of a text's tags and the bytes of its long markup.
struct CountMarkup {
  std::string_view s;
  Reading& r;

  void part(Region region, std::size_t from, std::size_t to) {
    if (region == Region::Tag) r.attributes += count_sparse(s.substr(from, to - from), '=');
  }
  void whole(std::size_t from, std::size_t to) {
    if (to - from > kLongMarkupBytes) r.long_bytes += static_cast<std::int64_t>(to - from - kLongMarkupBytes);
  }
};

// Finds how a text is read where its bytes are not UTF-8, and its size so read.
struct FindRepairs {
  std::string_view s;
  bool checked;  // the text is well-formed UTF-8: no part holds an ill-formed byte
  Reading& r;
  std::size_t escaped = 0;  // what escaping the names would add to the text

  void part(Region region, std::size_t from, std::size_t to) {
    const std::string_view p = s.substr(from, to - from);
    const std::size_t bad = checked ? 0 : ill_formed(p);
    switch (region) {
      case Region::Text: r.size += p.size(); break;
      case Region::Tag:
        r.size += p.size();
        if (!checked) escaped += static_cast<std::size_t>(count_sparse(p, kEscape)) + 2 * bad;
        r.escape_names = r.escape_names || bad > 0;
        break;
      case Region::Value:
        if (bad > 0 || !references_resolve(p)) r.repair = true;
        else r.size += p.size();
        break;
      case Region::Cdata:
        r.size += p.size() + (kReplacement.size() - 1) * bad;
        r.repair = r.repair || bad > 0;
        break;
      case Region::Ignored:
        r.size += p.size();
        r.repair = r.repair || bad > 0;
        break;
    }
  }
  void whole(std::size_t, std::size_t) {}
};

// Writes the text as a Reading says it is read, into room of the size the Reading gave; never past
// it (`over` then says the room was short, which a Reading never leaves it).
struct Repair {
  std::string_view s;
  bool escape_names;
  char* at;   // where the next byte goes
  char* end;  // of the room
  bool over = false;

  void put(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(end - at)) {
      over = true;
      return;
    }
    at = std::copy(bytes.begin(), bytes.end(), at);
  }
  void put(char c) { put(std::string_view(&c, 1)); }

  // The bytes of the part, each ill-formed one written as `bad` writes it, the others as they
  // stand, a run at a time.
  template <class Bad>
  void write(std::string_view p, Bad&& bad) {
    std::size_t run = 0;  // the first byte not written yet
    for (std::size_t i = past_ascii(p, 0); i < p.size(); i = past_ascii(p, i)) {
      const std::size_t n = domain::text::utf8_length(p, i);
      if (n == 0) {
        put(p.substr(run, i - run));
        bad(static_cast<unsigned char>(p[i]));
        run = i + 1;
      }
      i += n == 0 ? 1 : n;
    }
    put(p.substr(run));
  }

  void part(Region region, std::size_t from, std::size_t to) {
    const std::string_view p = s.substr(from, to - from);
    switch (region) {
      case Region::Text: put(p); break;
      case Region::Tag:
        if (!escape_names) {
          put(p);
          break;
        }
        // "_" first, then the ill-formed bytes, each between two runs of the others.
        for (std::size_t run = 0; run < p.size();) {
          const std::size_t escape = std::min(p.find(kEscape, run), p.size());
          write(p.substr(run, escape - run), [&](unsigned char b) {
            put(kEscape);
            put(kHexDigits[b >> 4]);
            put(kHexDigits[b & 0xF]);
          });
          if (escape < p.size()) {
            put(kEscape);
            put(kEscape);
          }
          run = escape + 1;
        }
        break;
      case Region::Value:
        if (well_formed(p) && references_resolve(p)) put(p);
        break;
      case Region::Cdata: write(p, [&](unsigned char) { put(kReplacement); }); break;
      case Region::Ignored: write(p, [&](unsigned char) { put('a'); }); break;
    }
  }
  void whole(std::size_t, std::size_t) {}
};

// The attributes of a text's tags and the bytes of its long markup (Reading).
void count_markup(std::string_view s, Reading& r) {
  CountMarkup count{s, r};
  walk(s, count);
}

// The "<", line breaks and references of a text (Reading).
void count_separate(std::string_view s, Reading& r) {
  r.opens = count_of(s, '<');
  r.breaks = count_of(s, '\n', '\r');
  r.references = count_of(s, '&');
}

// How a text is read where its bytes are not UTF-8, and its size so read (Reading).
void find_repairs(std::string_view s, Reading& r) {
  FindRepairs find{s, well_formed(s), r};
  walk(s, find);
  if (r.escape_names) {
    r.repair = true;
    r.size += find.escaped;
  }
}

// The text as `reading` says it is read (Reading), of reading.size bytes; empty, which the parser
// refuses, if it were not.
std::string repaired(std::string_view s, const Reading& reading) {
  std::string out;
  // Written once, not cleared first: a large text is new memory, touched once.
  // The room may be larger than asked for (GCC 12 hands over what it allocated): the size is the
  // Reading's.
  out.resize_and_overwrite(reading.size, [&](char* room, std::size_t) {
    Repair repair{s, reading.escape_names, room, room + reading.size};
    walk(s, repair);
    return !repair.over && repair.at == room + reading.size ? reading.size : 0;
  });
  return out;
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// The parser's own memory (its buffer of the text, its copies of names and values, its tables),
// taken from the budget of the read as it allocates it and given back as it frees it: an
// allocation the budget cannot pay fails, and the parser stops with XML_ERROR_NO_MEMORY. Each
// block carries the budget it was taken from, so a block is given back wherever it is freed; the
// budget of new blocks is the one of the tree being read on this thread (ParserMemory).
struct alignas(std::max_align_t) Block {
  domain::ical::WorkBudget* budget;
  std::size_t bytes;  // the block's room, this header included
};
thread_local domain::ical::WorkBudget* parser_budget = nullptr;

// Makes the parser's allocations on this thread take from `budget` while it lives.
class ParserMemory {
 public:
  explicit ParserMemory(domain::ical::WorkBudget& budget) : outer_(parser_budget) { parser_budget = &budget; }
  ~ParserMemory() { parser_budget = outer_; }
  ParserMemory(const ParserMemory&) = delete;
  ParserMemory& operator=(const ParserMemory&) = delete;

 private:
  domain::ical::WorkBudget* outer_;
};

void* parser_malloc(std::size_t n) {
  domain::ical::WorkBudget* budget = parser_budget;
  const std::size_t bytes = n + sizeof(Block);
  if (!budget || !budget->take_kept(bytes)) return nullptr;
  auto* block = static_cast<Block*>(::operator new(bytes, std::nothrow));
  if (!block) {
    budget->give_back(static_cast<std::int64_t>(bytes));
    return nullptr;
  }
  *block = Block{budget, bytes};
  return block + 1;
}

void parser_free(void* p) {
  if (!p) return;
  Block* block = static_cast<Block*>(p) - 1;
  block->budget->give_back(static_cast<std::int64_t>(block->bytes));
  ::operator delete(block);
}

// A new block, the old one's bytes copied into it: both are held, and taken, meanwhile.
void* parser_realloc(void* p, std::size_t n) {
  if (!p) return parser_malloc(n);
  Block* block = static_cast<Block*>(p) - 1;
  const ParserMemory memory(*block->budget);
  void* moved = parser_malloc(n);
  if (!moved) return nullptr;
  std::memcpy(moved, p, std::min(n, block->bytes - sizeof(Block)));
  parser_free(p);
  return moved;
}

const XML_Memory_Handling_Suite kParserMemory{parser_malloc, parser_realloc, parser_free};

// True for a text that is not UTF-8 in a way the parser would follow: a UTF-16 byte-order mark,
// which makes it read UTF-16 whatever it was told, or a NUL byte, which no UTF-8 XML text holds
// and every UTF-16 or UTF-32 one does (in each character of its markup; the parser takes a text
// whose first two bytes hold one for UTF-16). The count of the markup reads UTF-8 bytes, and would
// not see what the parser builds from such a text.
bool not_utf8(std::string_view s) {
  return s.starts_with("\xFF\xFE") || s.starts_with("\xFE\xFF") || s.find('\0') != std::string_view::npos;
}

void collect(const Node& node, std::string_view local, std::vector<const Node*>& out) {
  for (const Node& child : node.children) {
    if (child.name == local) out.push_back(&child);
    else collect(child, local, out);
  }
}

std::optional<urls::url> resolve_href(const Node& href, urls::url_view base) {
  std::string text(domain::text::trim(href.text));
  auto reference = domain::url::parse_reference(text);
  auto out = reference ? domain::url::resolve(base, *reference) : std::nullopt;
  if (!out) return std::nullopt;
  return parse_address(out->buffer());  // the host in the form the fetch and the site rule use
}

const Node* href_in(const Node& document, std::string_view container) {
  const Node* set = document.find(container);
  return set ? set->find("href") : nullptr;
}

}  // namespace

std::vector<const Node*> Node::all(std::string_view local) const {
  std::vector<const Node*> out;
  collect(*this, local, out);
  return out;
}

const Node* Node::find(std::string_view local) const {
  for (const Node& child : children) {
    if (child.name == local) return &child;
    if (const Node* inner = child.find(local)) return inner;
  }
  return nullptr;
}

std::expected<Node, XmlFailure> xml_tree(std::string_view bytes, domain::ical::WorkBudget& budget) {
  if (not_utf8(bytes)) return std::unexpected(XmlFailure::Invalid);
  // Its bytes are taken before they are read at all, and the work of its markup as it is counted,
  // that of its tags, comments and processing instructions first: what is taken stays spent when
  // what follows cannot be paid for.
  if (!budget.take_text(bytes.size())) return std::unexpected(XmlFailure::OverBudget);
  Reading reading;
  count_markup(bytes, reading);
  if (!budget.take(reading.markup_work())) return std::unexpected(XmlFailure::OverBudget);
  count_separate(bytes, reading);
  if (!budget.take(reading.separate_work())) return std::unexpected(XmlFailure::OverBudget);
  find_repairs(bytes, reading);
  // What the repairs add to the text, which the parser reads.
  if (!budget.take_text(reading.size - std::min(reading.size, bytes.size())))
    return std::unexpected(XmlFailure::OverBudget);
  // The text with its bytes repaired, held while it is read.
  struct Copy {
    domain::ical::WorkBudget& budget;
    std::int64_t held = 0;
    std::string text;
    ~Copy() { budget.give_back(held); }
  } copy{budget, 0, {}};
  if (reading.repair) {
    copy.held = static_cast<std::int64_t>(domain::ical::kept_text(reading.size));
    if (!budget.take_kept(static_cast<std::size_t>(copy.held))) {
      copy.held = 0;
      return std::unexpected(XmlFailure::OverBudget);
    }
    copy.text = repaired(bytes, reading);
    bytes = copy.text;
  }
  const ParserMemory memory(budget);
  std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate_MM("UTF-8", &kParserMemory, nullptr));
  if (!parser) return std::unexpected(XmlFailure::OverBudget);
  Builder b;
  b.parser = parser.get();
  b.budget = &budget;
  b.escaped_names = reading.escape_names;
  b.stack.reserve(kMaxXmlDepth + 2);
  b.stack.emplace_back();
  XML_SetUserData(parser.get(), &b);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetCdataSectionHandler(parser.get(), on_cdata_start, on_cdata_end);
  XML_SetCommentHandler(parser.get(), on_comment);
  XML_SetProcessingInstructionHandler(parser.get(), on_pi);
  XML_SetXmlDeclHandler(parser.get(), on_decl);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetEntityDeclHandler(parser.get(), on_entity_decl);
  XML_SetSkippedEntityHandler(parser.get(), on_skipped_entity);

  std::size_t piece = kXmlPiece;
  std::string_view rest = bytes;
  bool parsed = true;
  do {
    const std::size_t n = std::min({piece, rest.size(), static_cast<std::size_t>(INT_MAX)});
    const std::size_t calls = b.calls;
    parsed = XML_Parse(parser.get(), rest.data(), static_cast<int>(n), n == rest.size()) == XML_STATUS_OK;
    rest.remove_prefix(n);
    piece = b.calls == calls ? piece * 2 : kXmlPiece;
  } while (parsed && !b.failed && !rest.empty());
  if (b.failed) return std::unexpected(*b.failed);
  if (!parsed && XML_GetErrorCode(parser.get()) == XML_ERROR_NO_MEMORY) return std::unexpected(XmlFailure::OverBudget);
  if (!parsed || b.stack.size() != 1) return std::unexpected(XmlFailure::Invalid);
  return std::move(b.stack.front());
}

std::expected<Node, XmlFailure> xml_tree(std::string_view bytes) {
  domain::ical::WorkBudget budget;
  return xml_tree(bytes, budget);
}

std::optional<std::string> calendar_name(const Node& node) {
  const Node* type = node.find("resourcetype");
  if (!type || !type->find("calendar")) return std::nullopt;
  if (const Node* set = node.find("supported-calendar-component-set")) {
    auto comps = set->all("comp");
    if (!comps.empty()) {
      bool events = std::any_of(comps.begin(), comps.end(), [](const Node* comp) {
        auto it = std::find_if(comp->attributes.begin(), comp->attributes.end(),
                               [](const auto& a) { return a.first == "name"; });
        return it != comp->attributes.end() && iequals(it->second, "VEVENT");
      });
      if (!events) return std::nullopt;
    }
  }
  std::string name;
  if (const Node* display = node.find("displayname")) name = std::string(domain::text::trim(display->text));
  if (name.empty()) name = "Calendário";
  return domain::text::first_chars(name, kNameChars);
}

std::string normalize_address(std::string_view text) {
  std::string_view s = domain::text::trim(text);
  if (s.size() > 9 && iequals_prefix(s, "webcal://")) return "https://" + std::string(s.substr(9));
  if (s.size() > 10 && iequals_prefix(s, "webcals://")) return "https://" + std::string(s.substr(10));
  return std::string(s);
}

ProviderResult<Propfound> caldav_propfind(const FetchSettings& settings, std::string_view address,
                                          const std::string& user, const std::string& password,
                                          const std::string& depth, std::string_view body,
                                          domain::ical::WorkBudget& budget) {
  auto fetched =
      safe_fetch(settings, "PROPFIND", address, Credentials{user, password}, depth, std::string(body), kPropfindLimit);
  if (!fetched) return std::unexpected(fetched.error());
  if (fetched->status == 207) {
    auto document = xml_tree(fetched->body, budget);
    if (!document)
      return std::unexpected(refused(document.error() == XmlFailure::OverBudget
                                         ? "A resposta do provedor passou do limite."
                                         : "O servidor CalDAV devolveu XML inválido."));
    return Propfound{std::move(fetched->address), std::move(*document)};
  }
  if (fetched->status == 401 || fetched->status == 403)
    return std::unexpected(ProviderError{"Usuário ou senha recusados. Use uma senha de app, não a senha da conta.", 401,
                                         ProviderErrorKind::HttpStatus});
  return std::unexpected(
      ProviderError{"O servidor CalDAV recusou a chamada.", fetched->status, ProviderErrorKind::HttpStatus});
}

ProviderResult<std::vector<Collection>> discover_calendars(const FetchSettings& settings, std::string_view address,
                                                           const std::string& user, const std::string& password) {
  const std::string typed = normalize_address(address);
  auto parsed = parse_address(typed);
  if (!parsed) return std::unexpected(refused("Endereço inválido."));
  const urls::url account(std::move(*parsed));
  // One budget for the discovery's answers, as for one read of a connection.
  domain::ical::WorkBudget budget;

  auto first = caldav_propfind(settings, typed, user, password, "0", kPropfindAccount, budget);
  if (!first) {
    if (first.error().status == 401) return std::unexpected(first.error());
    auto well_known = domain::url::parse_reference("/.well-known/caldav");
    auto retry = well_known ? domain::url::resolve(account, *well_known) : std::nullopt;
    if (!retry) return std::unexpected(refused("Endereço inválido."));
    first = caldav_propfind(settings, retry->buffer(), user, password, "0", kPropfindAccount, budget);
    if (!first) return std::unexpected(first.error());
  }
  if (!same_site(account, first->address))
    return std::unexpected(
        refused("O servidor CalDAV apontou para outro site. Por segurança, a senha não foi enviada."));

  if (auto name = calendar_name(first->document))
    return std::vector<Collection>{Collection{std::string(first->address.buffer()), std::move(*name)}};

  urls::url home;
  if (const Node* href = href_in(first->document, "calendar-home-set")) {
    auto resolved = resolve_href(*href, first->address);
    if (!resolved) return std::unexpected(refused("O servidor CalDAV devolveu um endereço inválido."));
    home = std::move(*resolved);
  } else {
    const Node* principal_href = href_in(first->document, "current-user-principal");
    if (!principal_href)
      return std::unexpected(
          refused("Não encontrei calendários nesse endereço CalDAV. Confira o endereço do servidor."));
    auto resolved = resolve_href(*principal_href, first->address);
    if (!resolved) return std::unexpected(refused("O servidor CalDAV devolveu um endereço inválido."));
    auto principal = caldav_redirect_guard(account, *resolved);
    if (!principal) return std::unexpected(principal.error());
    auto answer = caldav_propfind(settings, principal->buffer(), user, password, "0", kPropfindAccount, budget);
    if (!answer) return std::unexpected(answer.error());
    const Node* home_href = href_in(answer->document, "calendar-home-set");
    if (!home_href) return std::unexpected(refused("O servidor CalDAV não informou onde ficam os calendários."));
    auto home_resolved = resolve_href(*home_href, answer->address);
    if (!home_resolved) return std::unexpected(refused("O servidor CalDAV devolveu um endereço inválido."));
    home = std::move(*home_resolved);
  }

  auto guarded = caldav_redirect_guard(account, home);
  if (!guarded) return std::unexpected(guarded.error());
  auto listing = caldav_propfind(settings, guarded->buffer(), user, password, "1", kPropfindListing, budget);
  if (!listing) return std::unexpected(listing.error());

  std::vector<Collection> found;
  for (const Node* response : listing->document.all("response")) {
    const Node* href = response->find("href");
    auto name = calendar_name(*response);
    if (!href || !name) continue;
    auto resolved = resolve_href(*href, listing->address);
    if (!resolved || !same_site(account, *resolved)) continue;
    found.push_back(Collection{std::string(resolved->buffer()), std::move(*name)});
    if (found.size() == kMaxCollections) break;
  }
  if (found.empty()) return std::unexpected(refused("A conta CalDAV não tem calendários de eventos."));
  return found;
}

}  // namespace providers::calendar
