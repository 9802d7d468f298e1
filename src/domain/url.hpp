// Reading URL text. Every place that decides on a host reads its URLs here: the calendar
// addresses and their redirects, the configured base URLs (language model, speech, S3, the
// bridge), the OAuth and bridge addresses built from them, and the meeting-link readers of the
// desktop tools, which compile this file in (it needs Boost.URL and nothing else of the server).
//
// Boost.URL 1.81 ends an authority too early when its host begins with an IPv4 address, or its
// port with digits: it reads "https://93.184.216.34.evil.example/x" as the host 93.184.216.34
// and the path ".evil.example/x", where curl and browsers see the name
// 93.184.216.34.evil.example. Here the authority runs to the first "/", "?" or "#", as RFC 3986
// has it: such a host is read as the name it is, and an authority that holds no host and port
// ("1.2.3.4:99x", "[::1].example") makes the text no URL.
//
// Boost misreads the same way when it reads a URL's text again (`boost::urls::parse_*` on a
// buffer, `set_encoded_authority`, `boost::urls::resolve` with a reference that has a host): read
// text, and resolve references, only through these functions.
//
// Boost 1.81 also leaves wrong sizes in what it resolves and counts two parameters in an empty
// query before a fragment ("?#"), so walking their segments or parameters reads past the text:
// what these functions give walks as its text reads. Walk segments and parameters only of it.
#pragma once

#include <boost/url/ipv4_address.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace domain::url {

// An absolute URL, a fragment allowed (RFC 3986 "URI"); nothing when the text is not one.
std::optional<boost::urls::url> parse_uri(std::string_view text);

// An absolute URL without a fragment (RFC 3986 "absolute-URI"); nothing otherwise.
std::optional<boost::urls::url> parse_absolute(std::string_view text);

// An absolute URL or a relative reference ("/p", "//host/p", "?q"); nothing otherwise.
std::optional<boost::urls::url> parse_reference(std::string_view text);

// The reference resolved against the base (RFC 3986 section 5.2), a host of either kept as read;
// nothing when the base is not an absolute URL.
std::optional<boost::urls::url> resolve(boost::urls::url_view base, boost::urls::url_view reference);

// How a browser reads a host name, in its ASCII form, that may be an IPv4 address: one whose last
// label (a final dot aside) is a number is an address or nothing at all, however it is written.
// Each of one to four labels is a number in decimal, octal ("0177") or hexadecimal ("0x7f", "0x"
// alone being 0); all but the last are one byte each and the last fills the bytes left, so
// "127.1", "2130706433", "0x7f000001", "0177.0.0.1" and "0" are 127.0.0.1 and 0.0.0.0. A name whose
// last label is a number but which reads as no address ("1.2.3.4.5", "256.0.0.1",
// "example.123", "0x1g") is Invalid. Any other name is a Name, to be resolved.
struct Ipv4Host {
  enum class Form : std::uint8_t { Name, Address, Invalid };
  Form form = Form::Name;
  boost::urls::ipv4_address address;  // for an Address
};
Ipv4Host read_ipv4_host(std::string_view host);

}  // namespace domain::url
