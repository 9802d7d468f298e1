// CalDAV answers as a small XML tree, and the walk from a typed address to an account's event
// calendars.
#pragma once

#include <boost/url/url.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/ical.hpp"
#include "outbound/guarded_fetch.hpp"
#include "outbound/provider_error.hpp"
#include "providers/calendar/events.hpp"
#include "providers/outbound_names.hpp"

namespace providers::calendar {

// What this module uses of the outbound floor besides what every provider does
// (outbound_names.hpp), by its own names.
using outbound::caldav_redirect_guard;
using outbound::Credentials;
using outbound::FetchSettings;
using outbound::parse_address;
using outbound::safe_fetch;
using outbound::same_site;

// One XML element, or the document (empty name, no attributes).
struct Node {
  std::string name;  // the local name: what follows the first ":" of the tag name
  std::vector<std::pair<std::string, std::string>> attributes;  // local names, resolved values
  std::string text;  // own character data and CDATA, untrimmed, in document order
  std::vector<Node> children;

  // Descendants with that local name in document order; a match is not looked into.
  std::vector<const Node*> all(std::string_view local) const;
  // The first descendant with that local name, depth-first in document order; never the node itself.
  const Node* find(std::string_view local) const;
};

// A discovered event calendar is a `Collection` of calendar.hpp: its absolute address and its
// name of at most 80 characters.

// The most elements open at once and the first event count refused.
inline constexpr std::size_t kMaxXmlDepth = 63;
inline constexpr std::size_t kMaxXmlEvents = 500000;

// The work of each "<" of an XML text (a tag, a CDATA section, a comment), on top of its bytes:
// each is a node or an event of the reader, which costs about as much as this many bytes of text.
inline constexpr std::int64_t kMarkupWork = 100;
// The work of each attribute of a tag: the parser builds every attribute of a tag (its name kept,
// its value copied) before the reader sees the tag, about a microsecond each, so they are charged
// before it runs.
inline constexpr std::int64_t kAttributeWork = 250;
// The work of each line break ("\n", "\r") and each reference ("&"): the parser hands each out on
// its own, or writes it into a value on its own, at the cost of many bytes of text.
inline constexpr std::int64_t kSeparateWork = 16;
// The text is handed to the parser a piece at a time: its buffer then holds a piece and what it has
// not read yet, not a copy of the whole text. A piece that gave no event (the parser inside one
// long tag, comment or declaration) makes the next one twice as long.
inline constexpr std::size_t kXmlPiece = 64 * 1024;
// The work of each byte of a tag, comment or processing instruction past its first
// `kLongMarkupBytes`, on top of its own unit. The parser reads one only whole: with each piece that
// adds to it, it reads it again from its start, in a buffer that grows with it and is copied as it
// grows. Up to a mebibyte that costs about what text costs; past it, several times as much, the
// buffer being new memory each time it grows: a name of 3.7 MB, in a start and an end tag, took
// three to seven times as long as text of their length.
inline constexpr std::size_t kLongMarkupBytes = 1024 * 1024;
inline constexpr std::int64_t kLongMarkupWork = 8;

// Why an XML text gives no tree.
enum class XmlFailure : std::uint8_t {
  Invalid,     // not well-formed XML (a text in another encoding, told by a NUL byte or a UTF-16
               // byte-order mark, is refused before it is read), character data that is not UTF-8,
               // or it has a document type declaration, nests more than 63 elements or has 500,000
               // events or more
  OverBudget,  // reading it, or keeping its tree, would take more than the read's budget holds
};

// The document node of an XML text, without namespace processing. A CalDAV answer never needs a
// document type declaration, and one may declare entities or attribute defaults that a few bytes
// would copy into every element: a text that has one is refused. So is a text that is not UTF-8
// as its bytes show it (a NUL byte, a UTF-16 byte-order mark), which the parser would read in
// another encoding than the one its work is counted in.
// Bytes that are not UTF-8 are read where they stand: in a name, or a CDATA section, each is
// U+FFFD; an attribute value that holds one, or a reference that does not resolve, is empty; in
// comments and processing instructions they are not read; in character data they make the text
// invalid.
// The work of reading the text (its bytes, `kMarkupWork` for each "<", `kAttributeWork` for each
// attribute of its tags, `kSeparateWork` for each line break and reference, and `kLongMarkupWork`
// for each byte of a tag, comment or processing instruction past its first mebibyte) is taken from
// `budget` before it is read, its bytes first, before they are looked at; then, as it is read, a
// piece at a time, the memory the parser itself allocates (its buffer, its copies of names and
// values), and the memory of each element, attribute and text as the tree keeps it, and of the
// text with its bytes repaired, when some are; past the budget the reading stops.
std::expected<Node, XmlFailure> xml_tree(std::string_view bytes, domain::ical::WorkBudget& budget);
// The same on a budget of its own.
std::expected<Node, XmlFailure> xml_tree(std::string_view bytes);

// The name of a WebDAV resource that is a calendar accepting events ("Calendário" when it has no
// display name, cut to 80 characters); nothing for any other resource.
std::optional<std::string> calendar_name(const Node& node);

// A typed feed or server address, trimmed, with a leading "webcal://" or "webcals://" (any case)
// turned into "https://".
std::string normalize_address(std::string_view text);

// The request bodies of discovery: the account's own properties (Depth 0) and a listing (Depth 1).
extern const std::string_view kPropfindAccount;
extern const std::string_view kPropfindListing;

// The final address and document of a 207 answer.
struct Propfound {
  boost::urls::url address;
  Node document;
};

// One PROPFIND through the guarded fetch, its answer at most 4,000,000 bytes and its document read
// on `budget`: "O servidor CalDAV devolveu XML inválido." for an answer that is no XML tree, "A
// resposta do provedor passou do limite." for one whose tree the budget cannot pay for.
ProviderResult<Propfound> caldav_propfind(const FetchSettings& settings, std::string_view address,
                                          const std::string& user, const std::string& password,
                                          const std::string& depth, std::string_view body,
                                          domain::ical::WorkBudget& budget);

// The event calendars of the account at a normalised address: 1 to 30, in the server's order. Its
// answers share one read's budget.
ProviderResult<std::vector<Collection>> discover_calendars(const FetchSettings& settings, std::string_view address,
                                                           const std::string& user, const std::string& password);

}  // namespace providers::calendar
