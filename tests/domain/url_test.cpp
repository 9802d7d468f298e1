#include "domain/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace urls = boost::urls;
using urls::host_type;

// What a reading gives: the host as written, its kind, the port as written (nothing when the
// authority has none) and the path.
struct Parts {
  std::string host;
  host_type type;
  std::optional<std::string> port;
  std::string path;
};

void expect_parts(const std::optional<urls::url>& read, std::string_view text, const std::optional<Parts>& want) {
  if (!want) {
    EXPECT_FALSE(read) << text << " gave host " << read->encoded_host() << ", path " << read->encoded_path();
    return;
  }
  ASSERT_TRUE(read) << text;
  EXPECT_EQ(read->buffer(), text);  // reading changes nothing
  EXPECT_EQ(read->encoded_host(), want->host) << text;
  EXPECT_EQ(read->host_type(), want->type) << text;
  EXPECT_EQ(read->has_port() ? std::optional<std::string>(read->port()) : std::nullopt, want->port) << text;
  EXPECT_EQ(read->encoded_path(), want->path) << text;
}

TEST(UrlReader, TheAuthorityRunsToTheFirstSlashQuestionMarkOrHash) {
  const auto name = host_type::name;
  const auto v4 = host_type::ipv4;
  const std::vector<std::pair<std::string, std::optional<Parts>>> cases = {
      // Names that begin with an IPv4 address are names, whatever follows them.
      {"https://93.184.216.34.evil.example/feed.ics", Parts{"93.184.216.34.evil.example", name, {}, "/feed.ics"}},
      {"https://93.184.216.34.evil.example:8443/feed.ics",
       Parts{"93.184.216.34.evil.example", name, "8443", "/feed.ics"}},
      {"webcal://127.0.0.1.evil.example/x", Parts{"127.0.0.1.evil.example", name, {}, "/x"}},
      {"http://127.0.0.1.evil.example/v1", Parts{"127.0.0.1.evil.example", name, {}, "/v1"}},
      {"https://127.0.0.1.evil.example", Parts{"127.0.0.1.evil.example", name, {}, ""}},
      {"https://127.0.0.1.evil.example?q", Parts{"127.0.0.1.evil.example", name, {}, ""}},
      {"https://127.0.0.1.evil.example#f", Parts{"127.0.0.1.evil.example", name, {}, ""}},
      {"https://ana:pw@169.254.169.254.evil.example:99/x", Parts{"169.254.169.254.evil.example", name, "99", "/x"}},
      {"https://1.2.3.4.5/x", Parts{"1.2.3.4.5", name, {}, "/x"}},
      {"https://1.2.3.4x/", Parts{"1.2.3.4x", name, {}, "/"}},
      {"https://1.2.3.4-a.example/", Parts{"1.2.3.4-a.example", name, {}, "/"}},
      {"https://1.2.3.4%2Eevil.example/", Parts{"1.2.3.4%2Eevil.example", name, {}, "/"}},
      {"https://1.2.3.4ex%C3%A4mple.test/", Parts{"1.2.3.4ex%C3%A4mple.test", name, {}, "/"}},
      {"https://1.2.3.4./x", Parts{"1.2.3.4.", name, {}, "/x"}},  // a final dot: a name here
      {"https://1.2.3.4.evil.example:/x", Parts{"1.2.3.4.evil.example", name, "", "/x"}},
      {"https://1.2.3.4.evil.example:99999/x", Parts{"1.2.3.4.evil.example", name, "99999", "/x"}},
      // What Boost reads right stays as it reads it.
      {"https://1.2.3.4/x", Parts{"1.2.3.4", v4, {}, "/x"}},
      {"https://1.2.3.4:8443", Parts{"1.2.3.4", v4, "8443", ""}},
      {"https://1.2.3.4:/x", Parts{"1.2.3.4", v4, "", "/x"}},
      {"https://1.2.3.04/", Parts{"1.2.3.04", name, {}, "/"}},
      {"https://[::1]:8443/x", Parts{"[::1]", host_type::ipv6, "8443", "/x"}},
      {"https://[::ffff:127.0.0.1]/", Parts{"[::ffff:127.0.0.1]", host_type::ipv6, {}, "/"}},
      {"https://cal.example.com/dav/", Parts{"cal.example.com", name, {}, "/dav/"}},
      {"urn:calendar", Parts{"", host_type::none, {}, "calendar"}},
      // An authority that holds no host and port is no URL.
      {"https://[::1].evil.example/x", std::nullopt},
      {"https://[::1]x/", std::nullopt},
      {"https://1.2.3.4:99.evil.example/", std::nullopt},
      {"https://1.2.3.4:99:88/", std::nullopt},
      {"https://cal.example.com:443x/j/1", std::nullopt},
      {"https://1.2.3.4.ev%zzil/", std::nullopt},
      {"https://1.2.3.4.[x]/", std::nullopt},
      {"not a url", std::nullopt},
      // User information holds no backslash nor another "@": where it would, a browser may take
      // the host from elsewhere in the text.
      {"https://evil.example\\@zoom.us/j/1", std::nullopt},
      {"https://evil.example@me@zoom.us/j/1", std::nullopt},
      {"https://ana:p%40ss@cal.example.com/", Parts{"cal.example.com", name, {}, "/"}},
  };
  for (const auto& [text, want] : cases) expect_parts(domain::url::parse_uri(text), text, want);
}

TEST(UrlReader, AbsoluteUrlsAndReferences) {
  EXPECT_FALSE(domain::url::parse_absolute("https://1.2.3.4.evil.example/x#f"));
  EXPECT_FALSE(domain::url::parse_absolute("//1.2.3.4.evil.example/x"));
  expect_parts(domain::url::parse_absolute("http://127.0.0.1.evil.example:8080/v1"),
               "http://127.0.0.1.evil.example:8080/v1",
               Parts{"127.0.0.1.evil.example", host_type::name, "8080", "/v1"});
  EXPECT_FALSE(domain::url::parse_uri("//1.2.3.4.evil.example/x"));
  expect_parts(domain::url::parse_reference("//1.2.3.4.evil.example:8443/x?q#f"), "//1.2.3.4.evil.example:8443/x?q#f",
               Parts{"1.2.3.4.evil.example", host_type::name, "8443", "/x"});
  expect_parts(domain::url::parse_reference("/p/1.2.3.4.x"), "/p/1.2.3.4.x",
               Parts{"", host_type::none, {}, "/p/1.2.3.4.x"});
  EXPECT_FALSE(domain::url::parse_reference("//[::1].evil.example/x"));
}

// Boost reads the host of a reference again while it resolves one: a name that begins with an
// IPv4 address made it throw, or end up as that address.
TEST(UrlReader, ResolvingKeepsTheHostsAsRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../z", "https://ana@1.2.3.4.evil.example:99/z"},
      {"?k", "https://ana@1.2.3.4.evil.example:99/a/b?k"},
      {"#f", "https://ana@1.2.3.4.evil.example:99/a/b?q#f"},
      {"", "https://ana@1.2.3.4.evil.example:99/a/b?q"},
      {"//127.0.0.1.evil.example/k", "https://127.0.0.1.evil.example/k"},
      {"//127.0.0.1.evil.example:8443/./a/../k", "https://127.0.0.1.evil.example:8443/k"},
      {"http://169.254.169.254.evil.example/k", "http://169.254.169.254.evil.example/k"},
      {"//127.0.0.1/k", "https://127.0.0.1/k"},
      {"//[::1]:5/k", "https://[::1]:5/k"},
  };
  auto base = domain::url::parse_uri("https://ana@1.2.3.4.evil.example:99/a/b?q");
  ASSERT_TRUE(base);
  for (const auto& [reference, want] : cases) {
    auto ref = domain::url::parse_reference(reference);
    ASSERT_TRUE(ref) << reference;
    auto resolved = domain::url::resolve(*base, *ref);
    ASSERT_TRUE(resolved) << reference;
    EXPECT_EQ(resolved->buffer(), want);
    // Read again, the text gives the same host.
    auto again = domain::url::parse_uri(resolved->buffer());
    ASSERT_TRUE(again) << want;
    EXPECT_EQ(again->encoded_host(), resolved->encoded_host()) << want;
    EXPECT_EQ(again->host_type(), resolved->host_type()) << want;
  }
  EXPECT_FALSE(domain::url::resolve(*domain::url::parse_reference("/relative"), *domain::url::parse_reference("x")));
}

// What walking a URL gives, each part read to its end: the decoded path, the resource, the
// segments and the parameters' keys.
struct Walked {
  std::string path;
  std::string resource;
  std::vector<std::string> segments;
  std::vector<std::string> keys;
  bool operator==(const Walked&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Walked& w) {
  os << "path \"" << w.path << "\" (" << w.path.size() << " bytes), resource \"" << w.resource << "\", segments";
  for (const auto& s : w.segments) os << " [" << s << "]";
  os << ", keys";
  for (const auto& k : w.keys) os << " [" << k << "]";
  return os;
}

Walked walk(urls::url_view u) {
  Walked w{u.path(), std::string(u.encoded_resource()), {}, {}};
  for (auto s : u.segments()) w.segments.push_back(s);
  for (auto p : u.params()) w.keys.push_back(p.key);
  return w;
}

// Boost.URL 1.81 leaves wrong sizes in what it resolves (a path of "/" read as three bytes,
// segments walked past the text), and counts two parameters in an empty query before a
// fragment: what the reader gives walks as its text reads.
TEST(UrlReader, ResolvedUrlsWalkAsTheirTextReads) {
  struct Case {
    std::string base, reference, text;
    Walked walked;
  };
  const std::vector<Case> cases = {
      {"https://a/b", "/", "https://a/", {"/", "/", {}, {}}},
      {"x:/", "/.//a", "x:/.//a", {"/.//a", "/.//a", {"", "a"}, {}}},  // "/." keeps "//a" from being a host
      {"https://a/b/c/d;p?q", "../../g", "https://a/g", {"/g", "/g", {"g"}, {}}},
      {"https://a/b/c/d;p?q", "g;x=1/../y", "https://a/b/c/y", {"/b/c/y", "/b/c/y", {"b", "c", "y"}, {}}},
      {"https://a/b/c", "./", "https://a/b/", {"/b/", "/b/", {"b", ""}, {}}},
      {"https://a/b", "/a%20b", "https://a/a%20b", {"/a b", "/a%20b", {"a b"}, {}}},
      {"https://a/b?q", "?#", "https://a/b?#", {"/b", "/b?#", {"b"}, {""}}},
      {"https://a/b", "?x&y=#f", "https://a/b?x&y=#f", {"/b", "/b?x&y=#f", {"b"}, {"x", "y"}}},
      {"https://a/b", "//1.2.3.4.evil.example", "https://1.2.3.4.evil.example", {"", "", {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " with " + c.reference);
    auto base = domain::url::parse_uri(c.base);
    auto reference = domain::url::parse_reference(c.reference);
    ASSERT_TRUE(base && reference);
    auto resolved = domain::url::resolve(*base, *reference);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->buffer(), c.text);
    EXPECT_EQ(walk(*resolved), c.walked);
  }
}

TEST(UrlReader, ParametersWalkAsTheQueryReads) {
  struct Case {
    std::optional<urls::url> read;
    std::string text;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {domain::url::parse_uri("https://a/b?#"), "https://a/b?#", {""}},
      {domain::url::parse_uri("https://a/b?#f"), "https://a/b?#f", {""}},
      {domain::url::parse_uri("urn:x?#"), "urn:x?#", {""}},
      {domain::url::parse_reference("?#"), "?#", {""}},
      {domain::url::parse_reference("//1.2.3.4.evil.example/?#"), "//1.2.3.4.evil.example/?#", {""}},
      {domain::url::parse_uri("https://a/b?"), "https://a/b?", {""}},
      {domain::url::parse_uri("https://a/b?k&&v=1#"), "https://a/b?k&&v=1#", {"k", "", "v"}},
      {domain::url::parse_uri("https://a/b#?"), "https://a/b#?", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(c.read);
    EXPECT_EQ(c.read->buffer(), c.text);
    EXPECT_EQ(walk(*c.read).keys, c.keys);
    EXPECT_EQ(urls::url_view(*c.read).params().size(), c.keys.size());
  }
}

// A host name read as a browser reads one that may be an IPv4 address: the number forms it takes
// for one, the names that stay names, and those whose last label is a number that reads as no
// address.
TEST(UrlReader, HostsEndingInANumberAreIpv4AddressesOrNothing) {
  using Form = domain::url::Ipv4Host::Form;
  struct Case {
    const char* host;
    Form form;
    const char* address;  // for an address
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", Form::Address, "127.0.0.1"},
      {"127.0.0.1.", Form::Address, "127.0.0.1"},  // a final dot is no label
      {"127.1", Form::Address, "127.0.0.1"},       // the last part fills the bytes left
      {"127.0.1", Form::Address, "127.0.0.1"},
      {"2130706433", Form::Address, "127.0.0.1"},
      {"0x7f000001", Form::Address, "127.0.0.1"},
      {"0X7F.1", Form::Address, "127.0.0.1"},
      {"0x7f.1", Form::Address, "127.0.0.1"},
      {"0177.0.0.1", Form::Address, "127.0.0.1"},  // octal
      {"0177.0x0.00.1", Form::Address, "127.0.0.1"},
      {"0", Form::Address, "0.0.0.0"},
      {"0x", Form::Address, "0.0.0.0"},  // hexadecimal with no digit is 0
      {"169.254.43518", Form::Address, "169.254.169.254"},
      {"4294967295", Form::Address, "255.255.255.255"},
      {"1.256", Form::Address, "1.0.1.0"},
      {"1.2.65535", Form::Address, "1.2.255.255"},
      {"4294967296", Form::Invalid, ""},  // beyond 32 bits
      {"1.16777216", Form::Invalid, ""},
      {"1.2.65536", Form::Invalid, ""},
      {"256.0.0.1", Form::Invalid, ""},  // a part other than the last over a byte
      {"1.2.3.4.5", Form::Invalid, ""},  // more than four parts
      {"1..1", Form::Invalid, ""},
      {"09", Form::Invalid, ""},  // no octal digit
      {"0x1g.1", Form::Invalid, ""},
      {"99999999999999999999999", Form::Invalid, ""},
      {"example.123", Form::Invalid, ""},
      {"example.0x1", Form::Invalid, ""},
      {"cal.example.com", Form::Name, ""},
      {"cal.example.com.", Form::Name, ""},
      {"93.184.216.34.evil.example", Form::Name, ""},
      {"1.2.3.0x1g", Form::Name, ""},  // its last label is no number
      {"example.1a", Form::Name, ""},
      {"localhost", Form::Name, ""},
  };
  for (const Case& c : cases) {
    const domain::url::Ipv4Host read = domain::url::read_ipv4_host(c.host);
    EXPECT_EQ(read.form, c.form) << c.host;
    if (c.form == Form::Address) {
      EXPECT_EQ(read.address.to_string(), c.address) << c.host;
    }
  }
}

}  // namespace
