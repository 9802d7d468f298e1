/*
 * Checks how a meeting link is found in a calendar event's texts and how its host is matched to a
 * known service. A search takes the texts in order, splits them into runs, tries the links inside
 * a run and keeps the first whose host belongs to a service. Hosts are read as browsers read them,
 * with percent-decoding and IDNA, and then held to DNS length limits before a service is named.
 * The search can also run on a work budget, which it lowers as it goes and which ends it when it
 * can't pay. The small helpers for cutting and matching are tested last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "domain/ical.hpp"

namespace {

using domain::ical::cut_at_space;
using domain::ical::meeting_host;
using domain::ical::meeting_host_matches;
using domain::ical::meeting_link;
using domain::ical::web_host;

// `n` copies of `unit`.
std::string repeated(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// `n` schemes run together.
std::string schemes(int n) { return repeated("https://", n); }

// The link text is searched first, then the location, then the description, and a text whose links
// all belong to unknown services passes the search on to the next. A link ends at white space,
// quotes, commas, brackets or bars, and then loses its trailing full stops and semicolons.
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
  // In the rows of schemes run together, each link but the last has `https` as its host with an
  // empty port, which names no service, so the search must go on to the last one. These runs are
  // long so that work done again for each link of a run would show as a slow test.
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
      {"a control character in the authority spoils the host, whatever follows it", "", "", "https://zoom.us\x01/j/1",
       std::nullopt},
      {"a control character in the path does not", "", "", "https://zoom.us/j/\x01", "https://zoom.us/j/\x01"},
      {"8000 bytes of schemes run together, then a service's host", "", "", schemes(1000) + "zoom.us/j/1",
       "https://zoom.us/j/1"},
      // The run's trailing full stops and semicolons are trimmed once, and every link of the run
      // ends where they begin.
      {"500 schemes run together, then 4,000 semicolons", "", "", schemes(500) + std::string(4'000, ';'), std::nullopt},
      {"500 schemes, a service's host, then 4,000 semicolons and full stops", "", "",
       schemes(500) + "zoom.us/j/1" + repeated(".;", 2'000), "https://zoom.us/j/1"},
  };
  for (const Case& c : cases) EXPECT_EQ(meeting_link({c.link, c.location, c.description}), c.found) << c.why;
}

TEST(MeetingHost, NamesTheServiceOfALink) {
  struct Case {
    const char* why;
    const char* link;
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

// A host longer than DNS allows names no service, though its domain is a service's: its length is
// measured as written (percent-decoded), before IDNA. The browsers' reading of the host is left as
// it is.
TEST(MeetingHost, HostsLongerThanDnsAllowsAreNoService) {
  // A host of `bytes` bytes: labels of at most 63 bytes, then ".zoom.us".
  auto zoom_subdomain = [](std::size_t bytes) {
    std::string prefix;
    // ".zoom.us" takes 8 bytes, so `bytes` must be greater than 8, or the unsigned subtraction
    // wraps. For 253 there are 245 left, filled by labels of 63, 63, 63 and 53 with three dots
    // between them.
    for (std::size_t left = bytes - 8; left > 0;) {
      std::size_t n = std::min<std::size_t>(63, left);
      // With 64 left, a label of 63 would leave one byte, the dot would take it, and the host
      // would hold two dots in a row. Taking 62 leaves room for the dot and a label of one.
      if (left - n == 1) --n;  // no label left empty
      prefix += std::string(n, 'a');
      left -= n;
      if (left > 0) {
        prefix += '.';
        --left;
      }
    }
    return prefix + ".zoom.us";
  };
  // Both limits are tried on each side: 253 and 254 bytes for a host, 63 and 64 for a label. The
  // percent-encoded row shows that the label is counted after decoding, as 64 letters and not 192
  // bytes.
  const struct {
    const char* why;
    std::string host;
    std::optional<std::string_view> service;
  } cases[] = {
      {"253 bytes", zoom_subdomain(253), "Zoom"},
      {"254 bytes", zoom_subdomain(254), std::nullopt},
      {"a label of 63 bytes", std::string(63, 'a') + ".zoom.us", "Zoom"},
      {"a label of 64 bytes", std::string(64, 'a') + ".zoom.us", std::nullopt},
      {"a label of 64 bytes written percent-encoded", repeated("%61", 64) + ".zoom.us", std::nullopt},
      // The lengths are those of the ASCII form IDNA makes, not of the host as written.
      {"a label of 22 ideographs (66 bytes written, 28 in its ASCII form)", repeated("\u4e00", 22) + ".zoom.us",
       "Zoom"},
      {"a label of 63 fullwidth letters (189 bytes written, 63 in its ASCII form)", repeated("\uff41", 63) + ".zoom.us",
       "Zoom"},
      {"a label of 64 fullwidth letters", repeated("\uff41", 64) + ".zoom.us", std::nullopt},
      {"a label of 63 ideographs (69 bytes in its ASCII form)", repeated("\u4e00", 63) + ".zoom.us", std::nullopt},
      {"a label of 3 U+FDFB, which map to 24 characters", repeated("\ufdfb", 3) + ".zoom.us", std::nullopt},
      {"a label of 680 ideographs", repeated("\u4e00", 680) + ".zoom.us", std::nullopt},
      // More characters than a label may have are not read, even when most of them map to nothing.
      {"a label of 70 soft hyphens and a letter", repeated("\u00ad", 70) + "a.zoom.us", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string link = "https://" + c.host + "/j/1";
    EXPECT_EQ(meeting_host(link), c.service) << c.why;
    // The search has to refuse the same hosts as meeting_host, or a link could be found that no
    // service can be named for.
    EXPECT_EQ(meeting_link({"Entre: " + link}).has_value(), c.service.has_value()) << c.why;
  }
  EXPECT_EQ(web_host("https://" + repeated("\u4e00", 22) + ".zoom.us/"), "xn--4gqaaaaaaaaaaaaaaaaaaaaa.zoom.us");
  // web_host applies no DNS limit: a label of 64 letters comes back whole, and the next line
  // expects 69 bytes of label and 8 of ".zoom.us". The limits belong to naming a service.
  EXPECT_EQ(web_host("https://" + std::string(64, 'a') + ".zoom.us/j/1"), std::string(64, 'a') + ".zoom.us");
  EXPECT_EQ(web_host("https://" + repeated("\u4e00", 63) + ".zoom.us/")->size(), 69u + 8u);
}

// On a read's budget, a search pays for each host that goes through IDNA by the ASCII form IDNA
// made of it, whatever the host's length as written: one U+FDFA maps to eighteen characters, so a
// host of 21 of them (63 bytes written) costs what its 398 bytes cost. A budget that cannot pay
// ends the search.
TEST(MeetingLink, IdnaIsChargedByWhatItMakes) {
  namespace ical = domain::ical;
  const std::string fdfa = repeated("\ufdfa", 21);
  ASSERT_EQ(fdfa.size(), 63u);
  // As many bytes as the other host, so the two texts have the same length and the scan costs the
  // same. Any difference in cost is then IDNA's.
  const std::string ascii(63, 'a');
  // Neither host names a service, so the search can't stop early and has to look at every link in
  // the text.
  auto text = [](const std::string& host, int links) {
    std::string out = "Links:";
    for (int i = 0; i < links; ++i) out += " https://" + host + "/x";
    return out;
  };
  auto spent = [](const std::string& t) {
    ical::WorkBudget budget;
    auto found = meeting_link({t}, budget);
    // This tells only that the work was paid for. The result inside is an empty optional here,
    // since the text holds no meeting link.
    EXPECT_TRUE(found) << "an ample budget";
    // The cost is what the search took from a budget that begins at max_read_work.
    return ical::max_read_work - budget.left;
  };
  // The same bytes, the same search, but for what IDNA made of each host.
  for (int links : {1, 40}) {
    // A plain ASCII host pays nothing for IDNA, so the total is exactly what meeting_link_work
    // foretells for the scan.
    EXPECT_EQ(spent(text(ascii, links)), ical::meeting_link_work({text(ascii, links)})) << links;
    // Every link pays again, even for a host already seen: 40 links are charged for 40 * 398 =
    // 15920 bytes.
    EXPECT_EQ(spent(text(fdfa, links)) - spent(text(ascii, links)), links * 398 * ical::link_idna_byte_work) << links;
  }
  EXPECT_EQ(meeting_host("https://" + fdfa + "/x"), std::nullopt);

  // Short of the last host's IDNA, the search ends out of work; before it, a meeting link found
  // first is found.
  const std::string forty = text(fdfa, 40);
  // One unit less than the full cost pays for the scan and 39 hosts but not for the fortieth, so
  // the search reports OutOfWork, not that there is no link.
  ical::WorkBudget short_of_one{spent(forty) - 1};
  EXPECT_EQ(meeting_link({forty}, short_of_one), std::unexpected(ical::OutOfWork{}));
  // The same amount is enough here because the search stops at the Zoom link, before it reaches
  // any host that IDNA has to be paid for.
  ical::WorkBudget same{spent(forty) - 1};
  auto first = meeting_link({"https://zoom.us/j/1 " + forty}, same);
  // Checks only that the work did not run out; the link itself is the optional inside, compared
  // next.
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "https://zoom.us/j/1");
  // The scan is charged whole before it starts. One unit short of it, the search ends at once and
  // leaves the budget as it was.
  ical::WorkBudget none_for_the_scan{ical::meeting_link_work({forty}) - 1};
  EXPECT_EQ(meeting_link({forty}, none_for_the_scan), std::unexpected(ical::OutOfWork{}));
  EXPECT_EQ(none_for_the_scan.left, ical::meeting_link_work({forty}) - 1) << "nothing taken";
}

// The white space around a URL is dropped and a line feed within it is removed, so "zo\nom.us" is
// read as zoom.us. Letters outside ASCII are lowercased and then written in their xn-- form.
TEST(MeetingHost, ReadsHostsAsBrowsersDo) {
  EXPECT_EQ(web_host("https://B\u00dcCHER.example/"), "xn--bcher-kva.example");
  EXPECT_EQ(web_host("  https://Zoom.US/j/1\t "), "zoom.us");
  EXPECT_EQ(web_host("https://zo\nom.us/"), "zoom.us");
  EXPECT_EQ(web_host("https://zoom.us./"), "zoom.us.");
  // The final full stop is part of the host web_host returns, so "zoom.us." equals no service's
  // domain and ends in none.
  EXPECT_EQ(meeting_host("https://zoom.us./"), std::nullopt);
}

// cut_at_space ends at white space only, U+2009 included, and keeps the trailing punctuation that
// meeting_link trims. A host matches a domain when it is equal to it or ends in a dot and the
// domain, so azoom.us fails for want of the dot and zoom.us.evil because the domain is not at its
// end.
TEST(MeetingHost, Helpers) {
  EXPECT_EQ(cut_at_space("https://a.b/c d"), "https://a.b/c");
  EXPECT_EQ(cut_at_space("https://a.b/c\u2009d"), "https://a.b/c");
  EXPECT_EQ(cut_at_space("https://a.b/c;d."), "https://a.b/c;d.");
  EXPECT_TRUE(meeting_host_matches("zoom.us", "zoom.us"));
  EXPECT_TRUE(meeting_host_matches("a.zoom.us", "zoom.us"));
  EXPECT_FALSE(meeting_host_matches("azoom.us", "zoom.us"));
  EXPECT_FALSE(meeting_host_matches("zoom.us.evil", "zoom.us"));
}

}  // namespace
