// The guarded fetch, its hops and its resolver; and the check of a feed before its connection is
// added (src/providers/calendar/connection_fetch.cpp), which goes through it.
#include "outbound/guarded_fetch.hpp"
#include "providers/calendar/caldav.hpp"
#include "providers/calendar/connection_fetch.hpp"
#include "runtime/lookups.hpp"

#include <gtest/gtest.h>

#include <map>

#include "domain/url.hpp"
#include "support/name_server.hpp"
#include "support/stub_server.hpp"

namespace {

using lookups::LookupError;
using outbound::Credentials;
using outbound::FetchSettings;
using outbound::IpAddress;
using outbound::ProviderErrorKind;
using outbound::Resolver;
using outbound::safe_fetch;
namespace hop = outbound::hop;
namespace urls = boost::urls;

IpAddress ip(std::string_view text) {
  auto a = outbound::parse_ip(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : IpAddress(urls::ipv4_address());
}

urls::url url(std::string_view text) {
  auto u = domain::url::parse_uri(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : urls::url();
}

const std::string kBlockedText = "Esse endereço aponta para este próprio Mac ou para a rede local reservada.";

TEST(CalendarBlocked, AddressClasses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"169.254.1.1", true},
      {"169.253.1.1", false},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"240.0.0.1", false},
      {"255.255.255.255", true},
      {"255.255.255.254", false},
      {"10.0.0.5", false},
      {"172.16.0.1", false},
      {"192.168.1.1", false},
      {"100.64.0.1", false},
      {"8.8.8.8", false},
      {"223.255.255.255", false},
      {"::", true},
      {"::1", true},
      {"ff02::1", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fd00::1", false},
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.9.9", true},
      {"::ffff:10.0.0.1", false},
      {"::127.0.0.1", true},
      {"::169.254.0.1", true},
      {"::8.8.8.8", false},
      {"64:ff9b::127.0.0.1", true},
      {"64:ff9b::224.0.0.1", true},
      {"64:ff9b::8.8.8.8", false},
      {"2002:7f00:1::1", true},
      {"2002:a9fe:101::1", true},
      {"2002:808:808::1", false},
      {"2003:7f00:1::1", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outbound::blocked(ip(text)), want) << text;
}

TEST(CalendarSameSite, RegistrableDomainsAndIdenticalAddresses) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"https://p01-caldav.example.com/", "https://caldav.example.com/x", true},
      {"https://Example.COM/x", "https://example.com./y", true},
      {"https://example.com/", "https://example.org/", false},
      {"https://empresa.com.br/", "https://cal.empresa.com.br/", true},
      {"https://empresa.com.br/", "https://outra.com.br/", false},  // the last two labels are a public suffix
      {"https://a.github.io/", "https://b.github.io/", false},
      {"https://127.0.0.1:1/", "http://127.0.0.1:2/", true},
      {"https://10.0.0.5/", "https://10.1.0.5/", false},  // same last two octets, another address
      {"https://127.0.0.1/", "https://127.1.0.1/", false},
      {"https://[::1]/", "https://[0:0::1]/", true},
      {"https://[::1]/", "https://[::2]/", false},
      {"https://[::ffff:10.0.0.5]/", "https://10.0.0.5/", false},
      {"https://example.com/", "https://93.184.216.34/", false},
      {"https://localhost/", "https://LOCALHOST/", true},
      {"https://a.localhost/", "https://b.localhost/", false},
      {"urn:calendar", "urn:calendar", false},  // no host: never a site
      {"https://example.com/", "urn:calendar", false},
  };
  for (const auto& c : cases) EXPECT_EQ(outbound::same_site(url(c.a), url(c.b)), c.want) << c.a << " / " << c.b;
}

TEST(CalendarSameSite, RedirectGuard) {
  auto ok = outbound::caldav_redirect_guard(url("https://dav.example.com/"), url("https://p2.example.com/c/"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->buffer(), "https://p2.example.com/c/");
  auto no = outbound::caldav_redirect_guard(url("https://dav.example.com/"), url("https://evil.test/c/"));
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().message, "O servidor CalDAV apontou para outro site. Por segurança, a senha não foi enviada.");
  EXPECT_EQ(no.error().kind, ProviderErrorKind::Permanent);
  EXPECT_FALSE(no.error().status);
}

TEST(CalendarHop, AddressChecks) {
  struct Case {
    std::string address;
    bool allow_private;
    std::string error;  // "" when it passes
    std::string host;
    std::uint16_t port;
  };
  const std::string https = "Use um endereço https.";
  const std::string credentials = "O endereço não pode levar usuário e senha; use os campos do formulário.";
  const std::string mac = "Esse endereço aponta para este próprio Mac.";
  const std::string invalid = "Endereço inválido.";
  const std::vector<Case> cases = {
      {"https://Cal.Example.com/dav/", false, "", "cal.example.com", 443},
      {"HTTPS://cal.example.com:8443/", false, "", "cal.example.com", 8443},
      {"https://cal.example.com:/", false, "", "cal.example.com", 443},
      {"http://cal.example.com/", false, https, "", 0},
      {"http://cal.example.com/", true, "", "cal.example.com", 80},
      {"ftp://cal.example.com/", true, https, "", 0},
      {"webcal://cal.example.com/", false, https, "", 0},
      {"https://ana:segredo@cal.example.com/", false, credentials, "", 0},
      {"https://:segredo@cal.example.com/", false, credentials, "", 0},
      {"https://ana@cal.example.com/", false, credentials, "", 0},
      {"http://ana:segredo@localhost/", false, https, "", 0},  // the scheme is looked at first
      {"https:///calendar.ics", false, "Endereço sem servidor.", "", 0},
      {"https:calendar.ics", false, "Endereço sem servidor.", "", 0},
      {"https://localhost/", false, mac, "", 0},
      {"https://CAL.LocalHost:8443/", false, mac, "", 0},
      {"https://localhost./", false, mac, "", 0},
      {"https://localhost/", true, "", "localhost", 443},
      {"https://localhost.example.com/", false, "", "localhost.example.com", 443},
      {"https://[::1]:99/", false, "", "::1", 99},
      {"https://127.0.0.1/", false, "", "127.0.0.1", 443},  // refused by address, after resolution
      {"https://cal.example.com:0/", false, invalid, "", 0},
      {"https://cal.example.com:65535/", false, "", "cal.example.com", 65535},
      {"https://cal.example.com:00443/", false, "", "cal.example.com", 443},
      {"https://cal.example.com:65536/", false, invalid, "", 0},
      {"https://cal.example.com:70000/", false, invalid, "", 0},
      {"https://feed.example.com:99999/x", false, invalid, "", 0},
      {"https://ex%41mple.com/", false, "", "example.com", 443},
      {"https://EX%C3%84MPLE.com/", false, "", "xn--exmple-cua.com", 443},
      {"https://%EF%BD%8C%EF%BD%8F%EF%BD%83%EF%BD%81%EF%BD%8C%EF%BD%88%EF%BD%8F%EF%BD%93%EF%BD%94/", false, mac, "", 0},
      {"https://xn--a.com/", false, invalid, "", 0},
      {"https://ex%FFmple.com/", false, invalid, "", 0},
      {"https://ex%2Fample.com/", false, invalid, "", 0},
      {"https://ex%00ample.com/", false, invalid, "", 0},
      {"https://[v1.x]/", false, invalid, "", 0},
      // A name that begins with an IPv4 address is that name, to resolve and check.
      {"https://93.184.216.34.evil.example/feed.ics", false, "", "93.184.216.34.evil.example", 443},
      {"https://127.0.0.1.evil.example:8443/", false, "", "127.0.0.1.evil.example", 8443},
      {"https://169.254.169.254.evil.example:65536/", false, invalid, "", 0},
      {"https://127.0.0.1.localhost/", false, mac, "", 0},
      {"webcal://127.0.0.1.evil.example/", false, https, "", 0},
  };
  for (const auto& c : cases) {
    auto target = hop::check(url(c.address), c.allow_private);
    if (c.error.empty()) {
      ASSERT_TRUE(target) << c.address << ": " << target.error().message;
      EXPECT_EQ(target->host, c.host) << c.address;
      EXPECT_EQ(target->port, c.port) << c.address;
    } else {
      ASSERT_FALSE(target) << c.address;
      EXPECT_EQ(target.error().message, c.error) << c.address;
      EXPECT_EQ(target.error().kind, ProviderErrorKind::Permanent);
    }
  }
  EXPECT_TRUE(hop::check(url("https://[fd00::1]/"), false)->literal);
  EXPECT_FALSE(hop::check(url("https://fd00.example/"), false)->literal);
  EXPECT_FALSE(hop::check(url("https://127.0.0.1.evil.example/"), false)->literal);
}

TEST(CalendarHop, ResolvedAddressChoice) {
  auto first = hop::choose({ip("93.184.216.34"), ip("10.0.0.5")}, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(outbound::to_string(*first), "93.184.216.34");
  // One loopback address among public ones refuses the whole answer.
  auto mixed = hop::choose({ip("93.184.216.34"), ip("127.0.0.1")}, false);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message, kBlockedText);
  EXPECT_FALSE(hop::choose({ip("::ffff:127.0.0.1")}, false));
  EXPECT_TRUE(hop::choose({ip("fd00::1")}, false));
  EXPECT_TRUE(hop::choose({ip("127.0.0.1"), ip("::1")}, true));
  auto none = hop::choose({}, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Não encontrei esse servidor. Confira o endereço.");
}

TEST(CalendarHop, RedirectTargets) {
  const std::string missing = "O servidor redirecionou sem destino.";
  const std::string invalid = "O servidor redirecionou para um endereço inválido.";
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"/next", "https://cal.example.com/next"},
      {"other.ics?x=1", "https://cal.example.com/dav/other.ics?x=1"},
      {"../up", "https://cal.example.com/up"},
      {"//elsewhere.test/p", "https://elsewhere.test/p"},
      {"http://elsewhere.test/p", "http://elsewhere.test/p"},
      {"?q=2", "https://cal.example.com/dav/a.ics?q=2"},
      {std::nullopt, missing},
      {"", "https://cal.example.com/dav/a.ics"},
      {"/caf\xc3\xa9", missing},
      {"/a\x01", missing},
      {"/a b", invalid},
      {"/a\tb", invalid},
      {"http://[bad/", invalid},
      {"https://EX%C3%84MPLE.com/p", "https://xn--exmple-cua.com/p"},
      {"https://feed.example.com:99999/x", invalid},
      {"//feed.example.com:65536/x", invalid},
      {"https://xn--a.com/", invalid},
      {"https://ex%2Fample.com/", invalid},
      {"https://93.184.216.34.evil.example/x", "https://93.184.216.34.evil.example/x"},
      {"//127.0.0.1.evil.example:8443/a/../x", "https://127.0.0.1.evil.example:8443/x"},
      {"https://127.0.0.1./x", "https://127.0.0.1/x"},
      {"//127.0.0.1:8443.evil.example/x", invalid},
      {"https://[::1].evil.example/x", invalid},
  };
  for (const auto& [location, want] : cases) {
    auto next = hop::redirect(url("https://cal.example.com/dav/a.ics"), location);
    if (want == missing || want == invalid) {
      ASSERT_FALSE(next) << location.value_or("(none)");
      EXPECT_EQ(next.error().message, want) << location.value_or("(none)");
    } else {
      ASSERT_TRUE(next) << location.value_or("(none)");
      EXPECT_EQ(next->buffer(), want);
    }
  }
}

TEST(CalendarHop, HeadersFollowTheSiteRule) {
  Credentials who{"ana", "s3nha:x"};  // Basic of "ana:s3nha:x"
  auto on_site = hop::headers(url("https://dav.example.com/"), url("https://p2.example.com/"), who, "1", true);
  const outbound::Headers want = {
      {"Authorization", "Basic YW5hOnMzbmhhOng="}, {"Depth", "1"}, {"Content-Type", "application/xml; charset=utf-8"}};
  EXPECT_EQ(on_site, want);
  auto off_site = hop::headers(url("https://dav.example.com/"), url("https://evil.test/"), who, std::nullopt, false);
  const outbound::Headers plain = {{"Accept", "text/calendar, application/calendar+xml;q=0.9, */*;q=0.5"}};
  EXPECT_EQ(off_site, plain);
  EXPECT_EQ(
      hop::headers(url("https://dav.example.com/"), url("https://dav.example.com/"), std::nullopt, std::nullopt, false),
      plain);
}

TEST(CalendarHop, Methods) {
  for (std::string_view m : {"GET", "PROPFIND", "REPORT", "X-OK"}) EXPECT_TRUE(hop::valid_method(m)) << m;
  for (std::string_view m : {"", "GE T", "GET\r\n", "GÉT", "(GET)"}) EXPECT_FALSE(hop::valid_method(m)) << m;
}

// The client is sent the URL rebuilt from the checked parts, and every hop, an IP literal's too,
// is pinned to the address that passed the checks.
TEST(CalendarHop, RequestsGoOnlyToTheCheckedAddress) {
  struct Case {
    std::string address;
    std::string chosen;  // the resolver's first answer
    std::string sent;
    std::string pin;
  };
  const std::vector<Case> cases = {
      {"https://Cal.Example.com:8443/dav/a.ics?x=1#part", "10.0.0.5", "https://cal.example.com:8443/dav/a.ics?x=1",
       "cal.example.com:8443:10.0.0.5"},
      {"https://cal.example.com", "fd00::1", "https://cal.example.com", "cal.example.com:443:[fd00::1]"},
      {"HTTP://cal.example.com:80/x", "10.0.0.5", "http://cal.example.com:80/x", "cal.example.com:80:10.0.0.5"},
      {"https://93.184.216.34.evil.example/feed.ics", "93.184.216.34", "https://93.184.216.34.evil.example/feed.ics",
       "93.184.216.34.evil.example:443:93.184.216.34"},
      {"https://ex\xc3\xa4mple.com:00443/ok.ics", "10.0.0.5", "https://xn--exmple-cua.com:443/ok.ics",
       "xn--exmple-cua.com:443:10.0.0.5"},
      {"https://10.0.0.5/feed.ics", "10.0.0.5", "https://10.0.0.5/feed.ics", "10.0.0.5:443:10.0.0.5"},
      {"https://10.0.0.5./feed.ics", "10.0.0.5", "https://10.0.0.5/feed.ics", "10.0.0.5:443:10.0.0.5"},
      {"https://[FD00::1]:8443/x", "fd00::1", "https://[fd00::1]:8443/x", "[fd00::1]:8443:[fd00::1]"},
  };
  for (const auto& c : cases) {
    auto address = outbound::parse_address(c.address);
    ASSERT_TRUE(address) << c.address;
    auto target = hop::check(*address, true);
    ASSERT_TRUE(target) << c.address << ": " << target.error().message;
    auto request = hop::request("REPORT", *address, *target, ip(c.chosen));
    EXPECT_EQ(request.method, "REPORT");
    EXPECT_EQ(request.url, c.sent);
    EXPECT_EQ(request.resolve, std::vector<std::string>{c.pin}) << c.address;
    EXPECT_TRUE(request.direct);
  }
}

// Answers from a table; a host that is not in it does not resolve.
class TableResolver final : public Resolver {
 public:
  explicit TableResolver(std::map<std::string, std::vector<IpAddress>> table) : table_(std::move(table)) {}
  std::expected<std::vector<IpAddress>, LookupError> resolve(const std::string& host, std::uint16_t) const override {
    asked.push_back(host);
    if (host == "slow.test") return std::unexpected(LookupError::TimedOut);
    auto it = table_.find(host);
    if (it == table_.end()) return std::unexpected(LookupError::Failed);
    return it->second;
  }
  mutable std::vector<std::string> asked;

 private:
  std::map<std::string, std::vector<IpAddress>> table_;
};

FetchSettings private_settings() {
  return FetchSettings{testsupport::patient(std::chrono::seconds(10)), true, nullptr, outbound::http_client()};
}

outbound::ProviderResult<outbound::Fetched> get(const FetchSettings& s, const std::string& address,
                                                std::size_t limit = 1000000) {
  return safe_fetch(s, "GET", address, std::nullopt, std::nullopt, std::nullopt, limit);
}

TEST(CalendarSafeFetch, AnswersComeBackWithTheirStatus) {
  teststub::StubServer stub;
  stub.push({.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html>oi</html>"});
  stub.push({.status = 404, .body = "nada"});
  stub.push({.status = 204});
  stub.push({.status = 500, .body = "quebrado"});
  auto html = get(private_settings(), stub.url("/feed.ics"));
  ASSERT_TRUE(html) << html.error().message;
  EXPECT_EQ(html->status, 200);
  EXPECT_EQ(html->body, "<html>oi</html>");
  EXPECT_EQ(html->address.buffer(), stub.url("/feed.ics"));
  auto missing = get(private_settings(), stub.url("/gone"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nada");
  auto empty = get(private_settings(), stub.url("/empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
  auto broken = get(private_settings(), stub.url("/broken"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("accept"), "text/calendar, application/calendar+xml;q=0.9, */*;q=0.5");
  EXPECT_EQ(seen[0].header("user-agent"), "tallyroom/0.1");
  EXPECT_FALSE(seen[0].header("authorization"));
  EXPECT_FALSE(seen[0].header("content-type"));
}

TEST(CalendarSafeFetch, FeedCheckTextsAndStatuses) {
  teststub::StubServer stub;
  struct Case {
    int status;
    std::string body;
    std::string message;  // "" when the feed passes
    std::optional<std::uint16_t> code;
  };
  const std::vector<Case> cases = {
      {200, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n", "", std::nullopt},
      {200, "\xef\xbb\xbfX-\xff-junk\r\nBEGIN:VCALENDAR\r\n", "", std::nullopt},
      {200, "<!doctype html><p>Entre</p>",
       "Esse link não devolveu um calendário (.ics). Confira se copiou o endereço iCal.", std::nullopt},
      {401, "", "O link recusou o acesso. Ele pode ter sido redefinido; copie o link de novo.", 401},
      {403, "", "O link recusou o acesso. Ele pode ter sido redefinido; copie o link de novo.", 403},
      {404, "BEGIN:VCALENDAR", "O link não existe mais. Copie o link de novo no seu calendário.", 404},
      {410, "", "O link não existe mais. Copie o link de novo no seu calendário.", 410},
      {204, "", "O servidor do calendário recusou a chamada.", 204},
      {201, "BEGIN:VCALENDAR", "O servidor do calendário recusou a chamada.", 201},
  };
  for (const auto& c : cases) {
    stub.push({.status = c.status, .body = c.body});
    auto checked = providers::calendar::check_feed(private_settings(), stub.url("/f.ics"));
    if (c.message.empty()) {
      EXPECT_TRUE(checked) << c.status << " " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.status;
      EXPECT_EQ(checked.error().message, c.message);
      EXPECT_EQ(checked.error().status, c.code);
      EXPECT_EQ(checked.error().kind, c.code ? ProviderErrorKind::HttpStatus : ProviderErrorKind::Permanent);
    }
  }
  // How a person sees the 404 once the add labels it.
  stub.push({.status = 404});
  auto gone = providers::calendar::check_feed(private_settings(), stub.url("/f.ics"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().safe_message(), "O link não existe mais. Copie o link de novo no seu calendário. (HTTP 404)");
}

TEST(CalendarSafeFetch, FiveRedirectsAreFollowedAndTheSixthFails) {
  teststub::StubServer stub;
  for (int i = 1; i <= 5; ++i)
    stub.push({.status = i % 2 ? 302 : 308, .headers = {{"Location", "/hop" + std::to_string(i)}}});
  stub.push({.status = 200, .body = "BEGIN:VCALENDAR"});
  auto followed = get(private_settings(), stub.url("/start"));
  ASSERT_TRUE(followed) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->address.buffer(), stub.url("/hop5"));
  EXPECT_EQ(stub.count(), 6u);

  teststub::StubServer loop;
  for (int i = 1; i <= 7; ++i) loop.push({.status = 301, .headers = {{"Location", "/again" + std::to_string(i)}}});
  auto endless = get(private_settings(), loop.url("/start"));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message, "O servidor redirecionou vezes demais.");
  EXPECT_EQ(endless.error().kind, ProviderErrorKind::Permanent);
  EXPECT_EQ(loop.count(), 6u);
}

TEST(CalendarSafeFetch, RedirectsWithoutUsableLocation) {
  teststub::StubServer stub;
  stub.push({.status = 304});
  stub.push({.status = 300, .body = "choices"});
  stub.push({.status = 302, .headers = {{"Location", "http://[nope/"}}});
  for (std::string want : {"O servidor redirecionou sem destino.", "O servidor redirecionou sem destino.",
                           "O servidor redirecionou para um endereço inválido."}) {
    auto r = get(private_settings(), stub.url("/x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, want);
  }
}

TEST(CalendarSafeFetch, PasswordStaysOnTheStartingSite) {
  teststub::StubServer home;
  teststub::StubServer other("127.1.0.1");
  home.push({.status = 307, .headers = {{"Location", other.url("/moved")}}});
  other.push({.status = 303, .headers = {{"Location", home.url("/back")}}});
  home.push({.status = 207, .body = "<multistatus/>"});
  auto r = safe_fetch(private_settings(), "PROPFIND", home.url("/dav/"), Credentials{"ana", "segredo"},
                      std::string("0"), std::string("<propfind/>"), 100000);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 207);
  EXPECT_EQ(r->address.buffer(), home.url("/back"));

  auto first = home.requests();
  auto away = other.requests();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(away.size(), 1u);
  const std::string basic = "Basic YW5hOnNlZ3JlZG8=";
  EXPECT_EQ(first[0].header("authorization"), basic);
  EXPECT_FALSE(away[0].header("authorization"));
  EXPECT_EQ(first[1].header("authorization"), basic);
  // Method, Depth and body go along on every hop, whatever the code.
  for (const auto& req : {first[0], away[0], first[1]}) {
    EXPECT_EQ(req.method, "PROPFIND");
    EXPECT_EQ(req.header("depth"), "0");
    EXPECT_EQ(req.body, "<propfind/>");
    EXPECT_EQ(req.header("content-type"), "application/xml; charset=utf-8");
    EXPECT_FALSE(req.header("accept")) << *req.header("accept");
  }
}

TEST(CalendarSafeFetch, BodyLimitIsInclusive) {
  teststub::StubServer stub;
  stub.push({.status = 200, .body = std::string(70000, 'a')});
  stub.push({.status = 200, .body = std::string(70001, 'a')});
  stub.push({.status = 200, .body = std::string(70001, 'a'), .chunked = true});
  auto exact = get(private_settings(), stub.url("/a"), 70000);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 70000u);
  for (int i = 0; i < 2; ++i) {
    auto over = get(private_settings(), stub.url("/b"), 70000);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "A resposta do provedor passou do limite.");
    EXPECT_EQ(over.error().kind, ProviderErrorKind::Permanent);
    EXPECT_FALSE(over.error().status);
  }
}

TEST(CalendarSafeFetch, RefusalsBeforeAnyRequest) {
  teststub::StubServer stub;
  FetchSettings strict{testsupport::patient(std::chrono::seconds(10)), false, nullptr, outbound::http_client()};
  std::string https_loopback = "https://127.0.0.1:" + std::to_string(stub.port()) + "/";
  const std::vector<std::tuple<FetchSettings, std::string, std::string, std::string>> cases = {
      {strict, "GET", "not a url", "Endereço inválido."},
      {strict, "GET", "/relative/only", "Endereço inválido."},
      {strict, "GE T", "https://cal.example.com/", "Método inválido."},
      {strict, "GET", stub.url("/"), "Use um endereço https."},
      {strict, "GET", https_loopback, kBlockedText},
      {strict, "GET", "https://[::1]:" + std::to_string(stub.port()) + "/", kBlockedText},
      {strict, "GET", "https://[::ffff:127.0.0.1]:" + std::to_string(stub.port()) + "/", kBlockedText},
      {strict, "GET", "https://169.254.1.1/", kBlockedText},
      {strict, "GET", "https://localhost:" + std::to_string(stub.port()) + "/",
       "Esse endereço aponta para este próprio Mac."},
      {strict, "GET", "https://ana:segredo@127.0.0.1/",
       "O endereço não pode levar usuário e senha; use os campos do formulário."},
      {strict, "GET", "https://feed.example.com:99999/x", "Endereço inválido."},
      {strict, "GET", "https://xn--a.test/ok.ics", "Endereço inválido."},
      {strict, "GET",
       "https://a\xe2\x80\x8d"
       "b.test/ok.ics",
       "Endereço inválido."},  // a joiner out of place
      {strict, "GET",
       "https://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94/",
       "Esse endereço aponta para este próprio Mac."},                                       // full-width "localhost"
      {strict, "GET", "https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", kBlockedText},  // full-width "127"
  };
  for (const auto& [settings, method, address, want] : cases) {
    auto r = safe_fetch(settings, method, address, std::nullopt, std::nullopt, std::nullopt, 1000);
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error().message, want) << address;
    EXPECT_EQ(r.error().kind, ProviderErrorKind::Permanent);
  }
  EXPECT_EQ(stub.count(), 0u);
}

TEST(CalendarSafeFetch, NamesArePinnedToTheCheckedAddress) {
  teststub::StubServer stub;
  auto table = std::make_shared<TableResolver>(std::map<std::string, std::vector<IpAddress>>{
      {"calendar.test", {ip("127.0.0.1")}},
      {"mixed.test", {ip("93.184.216.34"), ip("127.0.0.1")}},
      {"empty.test", {}},
  });
  FetchSettings s = private_settings();
  s.resolver = table;
  stub.push({.status = 200, .body = "ok"});
  // A name the system cannot resolve reaches the stub only through the pin.
  auto pinned = get(s, "http://Calendar.TEST:" + std::to_string(stub.port()) + "/cal.ics");
  ASSERT_TRUE(pinned) << pinned.error().message;
  EXPECT_EQ(pinned->body, "ok");
  ASSERT_EQ(stub.count(), 1u);
  EXPECT_EQ(stub.requests()[0].header("host"), "calendar.test:" + std::to_string(stub.port()));

  FetchSettings strict = s;
  strict.allow_private = false;
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"https://mixed.test/", kBlockedText},
      {"https://empty.test/", "Não encontrei esse servidor. Confira o endereço."},
      {"https://unknown.test/", "Não encontrei esse servidor. Confira o endereço."},
  };
  for (const auto& [address, want] : refusals) {
    auto r = get(strict, address);
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error().message, want);
  }
  auto slow = get(strict, "https://slow.test/");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "O provedor estourou o tempo.");
  EXPECT_EQ(slow.error().kind, ProviderErrorKind::Timeout);
  // IP literals never ask the resolver.
  table->asked.clear();
  EXPECT_FALSE(get(strict, "https://127.0.0.1/"));
  EXPECT_TRUE(table->asked.empty());
  EXPECT_EQ(stub.count(), 1u);
}

TEST(CalendarAddress, ReadAsABrowserReadsIt) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://cal.example.com/dav/", "https://cal.example.com/dav/"},
      {"https://Cal.Example.COM/a.ics", "https://cal.example.com/a.ics"},
      {"https://ex\xc3\xa4mple.com/ok.ics", "https://xn--exmple-cua.com/ok.ics"},
      {"https://ex%C3%A4mple.com/ok.ics", "https://xn--exmple-cua.com/ok.ics"},
      {"https://EX\xc3\x84MPLE.com:8443/ok.ics", "https://xn--exmple-cua.com:8443/ok.ics"},
      {"https://fa\xc3\x9f.de/", "https://xn--fa-hia.de/"},  // non-transitional: "ß" stays a letter of its own
      {"https://xn--exmple-cua.com/", "https://xn--exmple-cua.com/"},
      {"https://r3---sn-abc.example.com/", "https://r3---sn-abc.example.com/"},  // ASCII names keep their hyphens
      {"https://ex\xc3\xa4mple.com/caf\xc3\xa9.ics?q=\xc3\xa9", "https://xn--exmple-cua.com/caf%C3%A9.ics?q=%C3%A9"},
      {"https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/", "https://127.0.0.1/"},
      {"https://[::1]:8443/", "https://[::1]:8443/"},
      {"https://cal.example.com:65535/", "https://cal.example.com:65535/"},
      {"https://cal.example.com:65536/", std::nullopt},
      {"https://feed.example.com:99999/x", std::nullopt},
      {"https://xn--a.com/", std::nullopt},
      {"https://\xe2\x98\x83.net/", std::nullopt},  // not a letter of any script
      {"https://ex\xffmple.com/", std::nullopt},
      {"https://ex%2Fample.com/", std::nullopt},
      {"https://[v1.x]/", std::nullopt},
      {"not a url", std::nullopt},
      // The authority runs to the first "/", "?" or "#": a host that begins with an IPv4 address
      // is a name; one that is an IPv4 address followed by a dot is that address.
      {"https://93.184.216.34.evil.example/feed.ics", "https://93.184.216.34.evil.example/feed.ics"},
      {"https://127.0.0.1.Evil.Example:8443/feed.ics?a=1", "https://127.0.0.1.evil.example:8443/feed.ics?a=1"},
      {"https://1.2.3.4.ex\xc3\xa4mple.test/", "https://1.2.3.4.xn--exmple-cua.test/"},
      {"https://127.0.0.1./x", "https://127.0.0.1/x"},
      {"https://cal.example.com./x", "https://cal.example.com./x"},
      {"https://127.0.0.1.evil.example:65536/", std::nullopt},
      {"https://127.0.0.1:8443.evil.example/", std::nullopt},
      {"https://cal.example.com:443x/", std::nullopt},
      {"https://[::1].evil.example/", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto address = outbound::parse_address(text);
    if (want) {
      ASSERT_TRUE(address) << text;
      EXPECT_EQ(address->buffer(), *want);
    } else {
      EXPECT_FALSE(address) << text << " gave " << address->buffer();
    }
  }
  EXPECT_EQ(outbound::parse_address("https://\xef\xbc\x91\xef\xbc\x92\xef\xbc\x97.0.0.1/")->host_type(),
            urls::host_type::ipv4);
  EXPECT_EQ(outbound::parse_address("https://127.0.0.1./")->host_type(), urls::host_type::ipv4);
  EXPECT_EQ(outbound::parse_address("https://127.0.0.1.evil.example/")->host_type(), urls::host_type::name);
}

// A name that begins with an IPv4 address is asked of the resolver, checked, pinned and sent as
// the whole name, typed or named by a redirect; the address it begins with plays no part.
TEST(CalendarSafeFetch, NamesThatBeginWithAnIpv4AddressAreNames) {
  teststub::StubServer stub;
  const std::string port = std::to_string(stub.port());
  auto table = std::make_shared<TableResolver>(std::map<std::string, std::vector<IpAddress>>{
      {"127.0.0.1.evil.test", {ip("127.0.0.1")}},
      {"169.254.169.254.evil.test", {ip("169.254.169.254")}},
      {"93.184.216.34.evil.test", {ip("127.0.0.1")}},
  });
  FetchSettings s = private_settings();
  s.resolver = table;

  stub.push({.status = 200, .body = "ok"});
  auto typed = get(s, "http://127.0.0.1.evil.test:" + port + "/feed.ics");
  ASSERT_TRUE(typed) << typed.error().message;
  EXPECT_EQ(table->asked, std::vector<std::string>{"127.0.0.1.evil.test"});
  EXPECT_EQ(stub.requests().back().header("host"), "127.0.0.1.evil.test:" + port);
  EXPECT_EQ(stub.requests().back().target, "/feed.ics");

  table->asked.clear();
  stub.push({.status = 302, .headers = {{"Location", "//93.184.216.34.evil.test:" + port + "/next.ics"}}});
  stub.push({.status = 200, .body = "ok"});
  auto moved = get(s, stub.url("/start"));
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->address.buffer(), "http://93.184.216.34.evil.test:" + port + "/next.ics");
  EXPECT_EQ(table->asked, std::vector<std::string>{"93.184.216.34.evil.test"});
  EXPECT_EQ(stub.requests().back().header("host"), "93.184.216.34.evil.test:" + port);
  EXPECT_EQ(stub.requests().back().target, "/next.ics");

  // Outside the private mode the whole name's addresses decide.
  FetchSettings strict = s;
  strict.allow_private = false;
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"https://127.0.0.1.evil.test/feed.ics", kBlockedText},
      {"webcal://127.0.0.1.evil.test/feed.ics", kBlockedText},
      {"https://169.254.169.254.evil.test:8443/latest", kBlockedText},
      {"https://93.184.216.34.evil.test/feed.ics", kBlockedText},
      {"https://127.0.0.1./feed.ics", kBlockedText},
      {"https://8.8.8.8.localhost/feed.ics", "Esse endereço aponta para este próprio Mac."},
      {"https://8.8.8.8:443.evil.test/feed.ics", "Endereço inválido."},
  };
  const std::size_t before = stub.count();
  for (const auto& [address, want] : refusals) {
    auto r = get(strict, providers::calendar::normalize_address(address));
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error().message, want) << address;
  }
  EXPECT_EQ(stub.count(), before);
}

// A host that a browser reads as an IPv4 address, in any of its number forms, is that address:
// refused by address where the guard refuses addresses, with no name asked of the resolver, and
// reached as that address in the private mode. One whose last label is a number that reads as no
// address is no address at all.
TEST(CalendarSafeFetch, NumericHostsAreTheAddressesABrowserReads) {
  teststub::StubServer stub;
  const std::string port = std::to_string(stub.port());
  auto table = std::make_shared<TableResolver>(std::map<std::string, std::vector<IpAddress>>{});
  FetchSettings strict = private_settings();
  strict.allow_private = false;
  strict.resolver = table;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://127.1/feed.ics", kBlockedText},
      {"https://0x7f.1/feed.ics", kBlockedText},
      {"https://2130706433/feed.ics", kBlockedText},
      {"https://0177.0.0.1/feed.ics", kBlockedText},
      {"https://0x7f000001/feed.ics", kBlockedText},
      {"https://0/feed.ics", kBlockedText},
      {"https://127.1./feed.ics", kBlockedText},
      {"https://%31%32%37.1/feed.ics", kBlockedText},
      {"https://169.254.43518/latest", kBlockedText},
      {"https://1.2.3.4.5/feed.ics", "Endereço inválido."},
      {"https://cal.example.123/feed.ics", "Endereço inválido."},
  };
  for (const auto& [address, want] : cases) {
    auto r = get(strict, address);
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error().message, want) << address;
  }
  EXPECT_EQ(table->asked, std::vector<std::string>{}) << "a number form was asked as a name";
  EXPECT_EQ(stub.count(), 0u);

  FetchSettings open = private_settings();
  open.resolver = table;
  stub.push({.status = 200, .body = "ok"});
  auto reached = get(open, "http://0x7f.1:" + port + "/feed.ics");
  ASSERT_TRUE(reached) << reached.error().message;
  EXPECT_EQ(reached->address.buffer(), "http://127.0.0.1:" + port + "/feed.ics");
  EXPECT_EQ(table->asked, std::vector<std::string>{});
}

// An internationalised name is asked of the resolver, pinned and sent in its ASCII form, on the
// first hop and after a redirect alike; a redirect to a name or port that cannot be is refused.
TEST(CalendarSafeFetch, InternationalNamesAreResolvedInTheirAsciiForm) {
  teststub::StubServer stub;
  const std::string port = std::to_string(stub.port());
  const std::string ascii = "xn--exmple-cua.test";
  auto table =
      std::make_shared<TableResolver>(std::map<std::string, std::vector<IpAddress>>{{ascii, {ip("127.0.0.1")}}});
  FetchSettings s = private_settings();
  s.resolver = table;

  for (std::string typed :
       {"http://ex\xc3\xa4mple.test:" + port + "/ok.ics", "http://EX%C3%84MPLE.test:" + port + "/ok.ics"}) {
    table->asked.clear();
    stub.push({.status = 200, .body = "ok"});
    auto r = get(s, typed);
    ASSERT_TRUE(r) << typed << ": " << r.error().message;
    EXPECT_EQ(r->address.buffer(), "http://" + ascii + ":" + port + "/ok.ics");
    EXPECT_EQ(table->asked, std::vector<std::string>{ascii});
    EXPECT_EQ(stub.requests().back().header("host"), ascii + ":" + port);
  }

  table->asked.clear();
  stub.push({.status = 302, .headers = {{"Location", "http://ex%C3%A4mple.test:" + port + "/next"}}});
  stub.push({.status = 200, .body = "ok"});
  auto moved = get(s, stub.url("/start"));
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->address.buffer(), "http://" + ascii + ":" + port + "/next");
  EXPECT_EQ(table->asked, std::vector<std::string>{ascii});

  for (std::string location : {"http://" + ascii + ":99999/x", std::string("http://xn--a.test/x")}) {
    stub.push({.status = 302, .headers = {{"Location", location}}});
    auto r = get(s, stub.url("/start"));
    ASSERT_FALSE(r) << location;
    EXPECT_EQ(r.error().message, "O servidor redirecionou para um endereço inválido.") << location;
  }

  // The address check sees what the resolver answered for the ASCII name.
  FetchSettings strict = s;
  strict.allow_private = false;
  table->asked.clear();
  auto refused = get(strict, "https://ex\xc3\xa4mple.test/ok.ics");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kBlockedText);
  EXPECT_EQ(table->asked, std::vector<std::string>{ascii});
}

// A request with an XML body sends its Content-Type and no Accept at all; one without a body asks
// for calendars.
TEST(CalendarSafeFetch, XmlBodiesGoWithoutAccept) {
  teststub::StubServer stub;
  stub.set_fallback({.status = 207, .body = "<multistatus/>"});
  for (std::string method : {"PROPFIND", "REPORT"}) {
    auto r = safe_fetch(private_settings(), method, stub.url("/dav/"), Credentials{"ana", "s"}, std::string("1"),
                        std::string("<x/>"), 100000);
    ASSERT_TRUE(r) << method << ": " << r.error().message;
    auto seen = stub.requests().back();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.header("content-type"), "application/xml; charset=utf-8");
    EXPECT_FALSE(seen.header("accept")) << method << " sent Accept: " << *seen.header("accept");
  }
  ASSERT_TRUE(get(private_settings(), stub.url("/f.ics")));
  EXPECT_EQ(stub.requests().back().header("accept"), "text/calendar, application/calendar+xml;q=0.9, */*;q=0.5");
  EXPECT_FALSE(stub.requests().back().header("content-type"));
}

TEST(CalendarHop, RedirectToPlainHttpIsRefusedAtTheNextHop) {
  auto next = hop::redirect(url("https://cal.example.com/a"), std::string("http://cal.example.com/b"));
  ASSERT_TRUE(next);
  auto target = hop::check(*next, false);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().message, "Use um endereço https.");
}

// A pinned request connects to the pinned addresses and no other, whether the URL's host is a
// name the pin does not cover or an IP literal (which needs no resolution).
TEST(CalendarSafeFetch, PinnedRequestsConnectOnlyToThePinnedAddress) {
  teststub::StubServer v4;
  teststub::StubServer v6("::1");
  v4.set_fallback({.status = 200, .body = "ok"});
  v6.set_fallback({.status = 200, .body = "ok"});
  const std::string p4 = std::to_string(v4.port());
  const std::string p6 = std::to_string(v6.port());
  struct Case {
    const teststub::StubServer& stub;
    std::string pin;
    bool reached;
  };
  const std::vector<Case> cases = {
      {v4, "other.test:" + p4 + ":127.0.0.2", false}, {v4, "other.test:" + p4 + ":127.0.0.1", true},
      {v4, "127.0.0.1:" + p4 + ":127.0.0.2", false},  {v4, "127.0.0.1:" + p4 + ":127.0.0.1", true},
      {v6, "[::1]:" + p6 + ":[::2]", false},          {v6, "[::1]:" + p6 + ":127.0.0.1", false},
      {v6, "[::1]:" + p6 + ":[::1]", true},
  };
  for (const auto& c : cases) {
    const std::size_t before = c.stub.count();
    outbound::HttpRequest request;
    request.url = c.stub.url("/");
    request.timeout = std::chrono::seconds(60);
    request.resolve = {c.pin};
    auto answer = outbound::http_client().send(request);
    EXPECT_EQ(answer.has_value(), c.reached) << request.url << " pinned " << c.pin;
    EXPECT_EQ(c.stub.count(), before + (c.reached ? 1 : 0)) << request.url << " pinned " << c.pin;
  }

  // The guarded fetch pins a hop to an IP literal too, and still reaches it.
  for (const auto* stub : {&v4, &v6}) {
    auto r = get(private_settings(), stub->url("/feed.ics"));
    ASSERT_TRUE(r) << stub->url("/feed.ics") << ": " << r.error().message;
    EXPECT_EQ(r->status, 200);
  }
}

// The resolver of the guarded fetch asks the name servers of its lookups, gives up on a name
// that never answers at its limit, and finds a name of the hosts file there.
TEST(CalendarResolver, SystemResolverIsBounded) {
  testdns::NameServer dns;
  dns.never("cal.example.com");
  lookups::Lookups lookups;
  ASSERT_TRUE(lookups.use_servers(dns.servers()));
  outbound::SystemResolver slow(lookups, std::chrono::seconds(1));
  auto r = slow.resolve("cal.example.com", 443);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LookupError::TimedOut);

  outbound::SystemResolver system(lookups);
  auto local = system.resolve("localhost", 443);
  ASSERT_TRUE(local);
  bool loopback = false;
  for (const auto& a : *local) loopback = loopback || outbound::blocked(a);
  EXPECT_TRUE(loopback);
}

}  // namespace
