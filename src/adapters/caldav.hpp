// CalDAV answers as a small XML tree, and the walk from a typed address to an account's event
// calendars.
#pragma once

#include <boost/url/url.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/calendar.hpp"
#include "adapters/calendar_fetch.hpp"
#include "adapters/mod.hpp"

namespace adapters::calendar {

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

// The document node of an XML text, without namespace processing; nothing when the text is not
// well-formed UTF-8 XML, declares an entity, nests more than 63 elements or has 500,000 events or
// more.
std::optional<Node> xml_tree(std::string_view bytes);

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

// One PROPFIND through the guarded fetch, its answer at most 4,000,000 bytes.
ProviderResult<Propfound> caldav_propfind(const FetchSettings& settings, std::string_view address,
                                          const std::string& user, const std::string& password,
                                          const std::string& depth, std::string_view body);

// The event calendars of the account at a normalised address: 1 to 30, in the server's order.
ProviderResult<std::vector<Collection>> discover_calendars(const FetchSettings& settings, std::string_view address,
                                                           const std::string& user, const std::string& password);

}  // namespace adapters::calendar
