/*
 * Checks how a meeting link is picked out of an event's texts and how the service behind a link is
 * named. `meeting_link` goes through the link text, the location and the description in that
 * order, and returns the first link whose host belongs to a known service. `meeting_host` names
 * that service from a link, `web_host` gives the host as a browser would read it, and the last
 * test covers the small string helpers. Hosts are written in many odd ways here because a link
 * must be judged by the host a browser would really open.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "domain/ical.hpp"

namespace {

using domain::ical::cut_at_space;
using domain::ical::meeting_host;
using domain::ical::meeting_host_matches;
using domain::ical::meeting_link;
using domain::ical::web_host;

// Each text is searched to its end before the next one is tried, so a link of an unknown service
// neither ends the search nor wins by coming first. The scheme must be lower-case `https`. A
// candidate runs up to a space, a quote, a comma, a bar or a bracket of the kinds in the rows,
// then loses trailing full stops and semicolons.
TEST(MeetingLink, FindsTheFirstMeetingLinkOfTheFirstTextThatHasOne) {
  struct Case {
    const char* why;
    std::string link;
    std::string location;
    std::string description;
    std::optional<std::string> found;
  };
  const std::string zoom = "https://us02web.zoom.us/j/812345?pwd=abc";
  const std::string teams = "https://teams.microsoft.com/l/meetup-join/19%3ameeting_x%40thread.v2/0";
  const std::string long_zoom = "https://zoom.us/j/" + std::string(2049 - 18, '1');
  const Case cases[] = {
      {"a sentence's full stop is not part of the link", "", "", "Entre: " + zoom + ".", zoom},
      {"any mix of trailing full stops and semicolons goes", "", "", zoom + ".;.;", zoom},
      {"angle brackets end the link", "", "", "<" + zoom + ">", zoom},
      {"parentheses end the link", "", "", "(" + zoom + ")", zoom},
      {"quotes, commas, square brackets and bars end it", "", "", "\"" + zoom + "\",[" + teams + "]|", zoom},
      {"a no-break space ends it", "", "", zoom + "\u00a0depois", zoom},
      {"an ideographic space ends it", "", "", zoom + "\u3000depois", zoom},
      {"a brace and a backslash do not end it", "", "", "https://zoom.us/j/{1}\\x y", "https://zoom.us/j/{1}\\x"},
      {"an ordinary link before the meeting link does not stop the search", "", "",
       "Pauta: https://example.com/pauta e " + teams, teams},
      {"the location comes before the description", "", "https://acme.webex.com/meet/ana", zoom,
       "https://acme.webex.com/meet/ana"},
      {"the link text comes before the location", "https://meet.google.com/abc-defg-hij", zoom, "",
       "https://meet.google.com/abc-defg-hij"},
      {"an unknown service in the link text leaves the location's link", "https://example.com/call", zoom, "", zoom},
      {"a scheme in capitals is not found", "", "", "HTTPS://zoom.us/j/1", std::nullopt},
      {"plain http is never a meeting link", "", "", "http://zoom.us/j/1", std::nullopt},
      {"a link of 2049 bytes is skipped, a later one in the text still found", "", "", long_zoom + " " + teams, teams},
      {"a link of 2049 bytes alone gives nothing", "", "", long_zoom, std::nullopt},
      {"a link of exactly 2048 bytes is kept", "", "", long_zoom.substr(0, 2048), long_zoom.substr(0, 2048)},
      {"no text with a link", "", "", "Sala 3", std::nullopt},
      // Links found inside one run of text end where the run ends, each its own host.
      {"links run together: the first whose host is a service's, to the end of the run", "", "",
       "https://a.example/https://zoom.us/j/1 fim", "https://zoom.us/j/1"},
      {"a control character in the authority spoils the host, whatever follows it", "", "",
       "https://zoom.us\x01/j/1", std::nullopt},
      {"a control character in the path does not", "", "", "https://zoom.us/j/\x01", "https://zoom.us/j/\x01"},
      {"8000 bytes of schemes run together, then a service's host", "", "", [] {
         // In the long run of schemes, each of the first 999 is followed by another scheme, so its
         // host reads as `https`, which is no service. Only the last is followed by `zoom.us`, and
         // the expected link starts there.
         std::string text;
         for (int i = 0; i < 1000; ++i) text += "https://";
         return text + "zoom.us/j/1";
       }(),
       "https://zoom.us/j/1"},
  };
  // The order inside the braces is the order of the search: link text, location, description.
  for (const Case& c : cases) EXPECT_EQ(meeting_link({c.link, c.location, c.description}), c.found) << c.why;
}

// Some services are matched with their subdomains and others by the exact host: `us02web.zoom.us`
// is Zoom, but `x.meet.google.com` is not Google Meet. A user name or password before the host, or
// a port other than 443, leaves the link without a service even when the host is right.
TEST(MeetingHost, NamesTheServiceOfALink) {
  struct Case {
    const char* why;
    const char* link;
    // No value means that the link names no known service, whether its host is unknown or the link
    // cannot be read at all.
    std::optional<std::string_view> service;
  };
  const Case cases[] = {
      {"consumer Teams", "https://teams.live.com/meet/9345", "Teams"},
      {"Microsoft 365 Teams", "https://teams.microsoft.com/l/meetup-join/1", "Teams"},
      {"Microsoft cloud Teams", "https://teams.cloud.microsoft/meet/1", "Teams"},
      {"explicit port 443 is the default port", "https://teams.microsoft.com:443/l/1", "Teams"},
      {"port 443 written with leading zeros", "https://teams.microsoft.com:0443/l/1", "Teams"},
      {"an empty port", "https://teams.microsoft.com:/l/1", "Teams"},
      {"any other port", "https://teams.microsoft.com:8443/l/1", std::nullopt},
      {"a port out of range", "https://zoom.us:70000/", std::nullopt},
      {"user information before the host", "https://ana@zoom.us/j/1", std::nullopt},
      {"a password alone", "https://:x@zoom.us/j/1", std::nullopt},
      {"an empty user information is no credential", "https://@zoom.us/j/1", "Zoom"},
      {"an at sign after the host's path is not user information", "https://zoom.us/j/1?u=a@b", "Zoom"},
      {"the user information runs to the last at sign", "https://zoom.us@evil.example/", std::nullopt},
      {"a host in capitals", "https://MEET.GOOGLE.COM/abc-defg-hij", "Google Meet"},
      {"a subdomain of the Meet host is not Meet", "https://x.meet.google.com/abc", std::nullopt},
      {"a subdomain of a Zoom domain is Zoom", "https://us02web.zoom.us/j/1", "Zoom"},
      {"Zoom's other domain", "https://zoom.com/j/1", "Zoom"},
      {"the same letters without a dot before them", "https://notzoom.us/j/1", std::nullopt},
      {"Webex subdomain", "https://acme.webex.com/meet/ana", "Webex"},
      {"Jitsi's public host", "https://meet.jit.si/Sala", "Jitsi"},
      {"a subdomain of Jitsi's host", "https://x.meet.jit.si/Sala", std::nullopt},
      {"Whereby", "https://whereby.com/sala", "Whereby"},
      {"Chime", "https://chime.aws/1234567890", "Chime"},
      {"GoTo's meeting host", "https://meet.goto.com/123456789", "GoTo"},
      {"the GoToMeeting domain with a subdomain", "https://global.gotomeeting.com/join/1", "GoTo"},
      {"a backslash ends the host as a slash does", "https://zoom.us\\@evil.example/", "Zoom"},
      {"slashes and backslashes after the scheme are skipped", "https:\\\\zoom.us/j/1", "Zoom"},
      {"a percent-encoded full stop in the host", "https://zoom%2eus/j/1", "Zoom"},
      {"an IPv4 host", "https://1.2.3.4/j/1", std::nullopt},
      {"an IPv6 host", "https://[::1]/j/1", std::nullopt},
      {"a host that ends in a number is no name", "https://zoom.us.0x1/", std::nullopt},
      {"a forbidden character in the host", "https://zo%3Com.us/", std::nullopt},
      {"no host", "https:///", std::nullopt},
      {"not a URL", "zoom.us/j/1", std::nullopt},
      {"another scheme", "ftp://zoom.us/", std::nullopt},
      {"a non-ASCII host in its ASCII form", "https://zo\u00f6m.us/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(meeting_host(c.link), c.service) << c.why << ": " << c.link;
}

TEST(MeetingHost, ReadsHostsAsBrowsersDo) {
  // The host is lower-cased and then put in its ASCII form, so the capital U with umlaut gives the
  // same result as the small one.
  EXPECT_EQ(web_host("https://B\u00dcCHER.example/"), "xn--bcher-kva.example");
  EXPECT_EQ(web_host("  https://Zoom.US/j/1\t "), "zoom.us");
  // Line breaks inside a URL are removed before it is read, so the two halves join into one host.
  EXPECT_EQ(web_host("https://zo\nom.us/"), "zoom.us");
  // The final full stop stays part of the host. `zoom.us.` therefore does not equal `zoom.us`, and
  // the next line expects no service for it.
  EXPECT_EQ(web_host("https://zoom.us./"), "zoom.us.");
  EXPECT_EQ(meeting_host("https://zoom.us./"), std::nullopt);
}

TEST(MeetingHost, Helpers) {
  // Only white space cuts here, including Unicode spaces such as U+2009. The semicolon and the
  // final full stop survive two lines below, whereas `meeting_link` drops them from the end of a
  // link.
  EXPECT_EQ(cut_at_space("https://a.b/c d"), "https://a.b/c");
  EXPECT_EQ(cut_at_space("https://a.b/c\u2009d"), "https://a.b/c");
  EXPECT_EQ(cut_at_space("https://a.b/c;d."), "https://a.b/c;d.");
  // The second argument is the domain. A longer host must end with it and have a dot just before
  // it, so `a.zoom.us` matches and `azoom.us` does not; a host that merely begins with the domain
  // fails too.
  EXPECT_TRUE(meeting_host_matches("zoom.us", "zoom.us"));
  EXPECT_TRUE(meeting_host_matches("a.zoom.us", "zoom.us"));
  EXPECT_FALSE(meeting_host_matches("azoom.us", "zoom.us"));
  EXPECT_FALSE(meeting_host_matches("zoom.us.evil", "zoom.us"));
}

}  // namespace
