/*
 * Works out which meeting services are open on the desktop and whether the user is inside a call.
 * detect() gathers the running apps, windows, microphone state and browser tabs, then passes them
 * as plain values through the other functions. Two kinds of evidence are classified separately:
 * window titles by source() and meetingWindow(), tab addresses by meetingURL(). meetingInventory()
 * builds the list from the windows, mergeTabMeetings() adds the tab results, and detectionObject()
 * writes the reply. Something that could not be read clears a completeness flag, so a missing
 * meeting can be told from an unseen one. The compiled patterns are kept in function statics and
 * reused between calls.
 */
#include "detection.hpp"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <map>
#include <memory>

#include "audio.hpp"
#include "desktop.hpp"
#include "devices.hpp"
#include "domain/url.hpp"
#include "main_loop.hpp"
#include "probes.hpp"

namespace nereo {

namespace {

// ---- the services' published web addresses ----

constexpr std::string_view kGoogleMeetHost = "meet.google.com";
constexpr std::array<std::string_view, 3> kTeamsHosts = {"teams.microsoft.com", "teams.live.com",
                                                         "teams.cloud.microsoft"};  // work, personal, cloud
// In meetingURL() the Host constants are compared whole, while the Domain constants also accept
// subdomains, so "us02web.zoom.us" counts as "zoom.us". Entries must be lower case, because the
// host is lowered before the comparison.
constexpr std::array<std::string_view, 2> kZoomDomains = {"zoom.us", "zoom.com"};
constexpr std::string_view kWebexDomain = "webex.com";
constexpr std::string_view kWherebyDomain = "whereby.com";
constexpr std::string_view kJitsiHost = "meet.jit.si";
constexpr std::string_view kJitsiDomain = "8x8.vc";
constexpr std::string_view kSlackHost = "app.slack.com";
constexpr std::array<std::string_view, 2> kDiscordHosts = {"discord.com", "discordapp.com"};  // web, app
constexpr std::array<std::string_view, 2> kGoToHosts = {"app.goto.com", "meet.goto.com"};     // web app, meeting
constexpr std::string_view kGoToDomain = "gotomeeting.com";
constexpr std::string_view kBlueJeansDomain = "bluejeans.com";

// A host name as a regular expression: its dots literal.
std::string literal(std::string_view host) {
  std::string out;
  for (char c : host) {
    // An unescaped dot would match any character, so "zoom.us" would also find "zoomxus". Other
    // regex characters are passed through unchanged, so this suits plain host names only.
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// ---- text ----

icu::UnicodeString utf16(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);  // a lone surrogate becomes U+FFFD
  return out;
}

// The first `n` code points.
icu::UnicodeString first(const icu::UnicodeString& s, std::size_t n) {
  // moveIndex32 stops at the end of the string, so an `n` beyond the length returns the whole
  // text. The clamp keeps a large size_t from turning negative in the int32_t parameter.
  int32_t end = s.moveIndex32(0, static_cast<int32_t>(std::min<std::size_t>(n, INT32_MAX)));
  return icu::UnicodeString(s, 0, end);
}

bool blank(const icu::UnicodeString& s) {
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    if (!u_isUWhiteSpace(c)) return false;
    i = s.moveIndex32(i, 1);
  }
  return true;
}

icu::UnicodeString trimmed(const icu::UnicodeString& s) {
  int32_t start = 0, end = s.length();
  while (start < end && u_isUWhiteSpace(s.char32At(start))) start = s.moveIndex32(start, 1);
  // Text made of white space alone has already brought start up to end, so this loop is skipped
  // and the result is empty.
  while (end > start) {
    int32_t before = s.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(s.char32At(before))) break;
    end = before;
  }
  return icu::UnicodeString(s, start, end - start);
}

// Characters counted as code points, an ill-formed byte as one.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and add nothing, so "é" (C3 A9) counts as one.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// ---- regular expressions (ICU; compiled once, a matcher per use) ----

class Regex {
 public:
  Regex(const std::string& pattern, bool case_insensitive) {
    UErrorCode status = U_ZERO_ERROR;
    pattern_.reset(icu::RegexPattern::compile(utf16(pattern), case_insensitive ? UREGEX_CASE_INSENSITIVE : 0, status));
    // A pattern that does not compile leaves pattern_ null, and search() then answers false for
    // every text. A typing error in a pattern therefore shows up as a rule that never matches, not
    // as a failure.
    if (U_FAILURE(status)) pattern_.reset();
  }
  // Matches anywhere in `text` (anchors as written).
  bool search(const icu::UnicodeString& text) const {
    if (!pattern_) return false;
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to `text` without copying it, so the string must outlive the matcher. In
    // the overload below, the temporary from utf16() lives until the whole call has returned.
    std::unique_ptr<icu::RegexMatcher> m(pattern_->matcher(text, status));
    if (U_FAILURE(status)) return false;
    bool found = m->find(status);
    return U_SUCCESS(status) && found;
  }
  bool search(std::string_view text) const { return search(utf16(text)); }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

struct TitleRule {
  const char* service;
  Regex regex;
};

// source() takes the first rule that matches, so the order decides titles that name two services:
// one with both "Zoom Meeting" and "Discord" is zoom. The rules are added with push_back because
// Regex holds a unique_ptr and cannot be copied out of an initializer list.
const std::vector<TitleRule>& title_rules() {
  static const std::vector<TitleRule> rules = [] {
    const std::string code = "[a-z]{3}-[a-z]{4}-[a-z]{3}";
    // A hyphen, en dash, em dash or vertical bar. The hyphen stands first in the class so that it
    // is literal and does not form a range.
    const std::string sep = "[-\\x{2013}\\x{2014}|]";
    std::vector<TitleRule> r;
    // Three forms are accepted: "Meet - abc-defg-hij", "abc-defg-hij - Google Meet" and
    // "meet.google.com/abc-defg-hij".
    r.push_back(
        {"google-meet", Regex("\\b(?:Google\\s+)?Meet\\s*" + sep + ".*\\b" + code + "\\b|\\b" + code + "\\s*" + sep +
                                  "\\s*Google\\s+Meet\\b|\\b" + literal(kGoogleMeetHost) + "/" + code + "\\b",
                              true)});
    // Covers meetings titled by name instead of code, such as "Meet - Weekly sync". The anchor
    // keeps out titles that merely mention Meet further in, and \S demands something after the
    // separator.
    r.push_back({"google-meet", Regex("^\\s*(?:Google\\s+)?Meet\\s*" + sep + "\\s*\\S", true)});
    // This rule and the next use element 0 of their host arrays, so reordering those arrays
    // changes which address is recognized in titles.
    r.push_back({"zoom", Regex("\\bZoom Meeting\\b|\\b" + literal(kZoomDomains[0]) + "/j/", true)});
    r.push_back({"teams", Regex("\\bMicrosoft Teams\\b|\\b" + literal(kTeamsHosts[0]) + "\\b", true)});
    r.push_back({"webex", Regex("\\bWebex Meeting\\b|\\b" + literal(kWebexDomain) + "\\b", true)});
    r.push_back({"whereby", Regex("\\b" + literal(kWherebyDomain) + "\\b|\\bWhereby\\b", true)});
    r.push_back({"jitsi", Regex("\\b" + literal(kJitsiHost) + "\\b|\\bJitsi Meet\\b", true)});
    // "Slack" alone is not enough in a browser title; "Huddle" must appear too, on either side of
    // it.
    r.push_back({"slack", Regex("\\bHuddle\\b.*\\bSlack\\b|\\bSlack\\b.*\\bHuddle\\b", true)});
    r.push_back({"discord", Regex("\\bDiscord\\b", true)});
    return r;
  }();
  return rules;
}

struct NativeApp {
  std::string_view bundle;
  const char* service;
};
// Identifiers are compared whole and with case. Several may map to one service, as both Teams
// identifiers do.
constexpr std::array kNativeApps = {
    NativeApp{"com.apple.FaceTime", "facetime"},
    NativeApp{"us.zoom.xos", "zoom"},
    NativeApp{"com.microsoft.teams", "teams"},
    NativeApp{"com.microsoft.teams2", "teams"},
    NativeApp{"com.cisco.webexmeetingsapp", "webex"},
    NativeApp{"com.webex.meetingmanager", "webex"},
    NativeApp{"Cisco-Systems.Spark", "webex"},
    NativeApp{"com.hnc.Discord", "discord"},
    NativeApp{"com.tinyspeck.slackmacgap", "slack"},
    NativeApp{"net.whatsapp.WhatsApp", "whatsapp"},
    NativeApp{"com.apple.WhatsApp", "whatsapp"},
    NativeApp{"ru.keepcoder.Telegram", "telegram"},
    NativeApp{"com.tdesktop.Telegram", "telegram"},
    NativeApp{"com.skype.skype", "skype"},
    NativeApp{"com.logmein.GoToMeeting", "goto"},
    NativeApp{"com.goto.GoTo", "goto"},
    NativeApp{"com.logmein.goto", "goto"},
    NativeApp{"com.bluejeansnet.Blue", "bluejeans"},
    NativeApp{"co.around.Around", "around"},
};

constexpr std::array<std::string_view, 11> kBrowsers = {
    "com.google.Chrome",   "com.google.Chrome.canary",   "com.apple.Safari",  "com.microsoft.edgemac",
    "org.mozilla.firefox", "company.thebrowser.Browser", "com.brave.Browser", "com.operasoftware.Opera",
    "com.vivaldi.Vivaldi", "org.chromium.Chromium",      "com.kagi.kagimacOS"};

// All eight are also in kBrowsers. The three left out are org.mozilla.firefox,
// company.thebrowser.Browser and com.kagi.kagimacOS.
constexpr std::array<std::string_view, 8> kScriptableBrowsers = {
    "com.google.Chrome",       "com.google.Chrome.canary", "com.microsoft.edgemac", "com.brave.Browser",
    "com.operasoftware.Opera", "com.vivaldi.Vivaldi",      "org.chromium.Chromium", "com.apple.Safari"};

// These phrases and kJoinPhrases are compared for equality with the output of foldLabel(), so they
// must be written in lower case without diacritics: "sair da reuniao", not "Sair da reunião". An
// entry in another form would never match.
constexpr std::array<std::string_view, 8> kLeavePhrases = {"leave call",       "leave meeting",   "hang up",
                                                           "end call",         "sair da chamada", "sair da reuniao",
                                                           "encerrar chamada", "encerrar reuniao"};
// Phrases from the screen after a call, such as "rejoin" and "return to home screen", belong here
// as well, since they too show that the user is outside it.
constexpr std::array<std::string_view, 12> kJoinPhrases = {"join now",
                                                           "join meeting",
                                                           "ask to join",
                                                           "participar agora",
                                                           "pedir para participar",
                                                           "entrar na reuniao",
                                                           "rejoin",
                                                           "return to home screen",
                                                           "participar novamente",
                                                           "voltar a participar",
                                                           "voltar a tela inicial",
                                                           "voltar para a tela inicial"};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// True for real subdomains only. With domain "zoom.us", "us02web.zoom.us" passes, "notzoom.us"
// fails on the character before the suffix, and "zoom.us" itself fails on length. The length test
// must come first: with a shorter host the subtraction would wrap around.
bool ends_with_domain(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() + 1 && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

bool exact_or_subdomain(std::string_view host, std::string_view domain) {
  return host == domain || ends_with_domain(host, domain);
}

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  for (auto item : list) {
    if (item == s) return true;
  }
  return false;
}

// For these apps meetingWindow() relies on the call controls, because the title does not settle
// whether a call is running.
bool browser_or_facetime(std::string_view bundle) { return browserBundle(bundle) || bundle == "com.apple.FaceTime"; }

}  // namespace

std::string windowTitle(std::string_view raw) {
  icu::UnicodeString u = utf16(raw);
  if (static_cast<std::size_t>(u.length()) > kMaxTitleUnits) u.truncate(static_cast<int32_t>(kMaxTitleUnits));
  return utf8(u);
}

std::string firstCharacters(std::string_view text, std::size_t n) { return utf8(first(utf16(text), n)); }

std::string meetingAppName(std::string_view name) {
  icu::UnicodeString u = first(utf16(name), kMaxAppNameCharacters);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    // Tab (09), line feed (0A) and carriage return (0D) are kept. The length limit was applied
    // before this removal, so a name with control characters can come out shorter than the limit.
    bool removed = (c <= 0x08) || c == 0x0b || c == 0x0c || (c >= 0x0e && c <= 0x1f) || c == 0x7f;
    if (!removed) kept.append(c);
    i = u.moveIndex32(i, 1);
  }
  return utf8(kept);
}

bool browserBundle(std::string_view bundle) { return one_of(bundle, kBrowsers); }

bool scriptableBrowser(std::string_view bundle) { return one_of(bundle, kScriptableBrowsers); }

// A listed native app is decided by its identifier alone, whatever the title. meetingInventory()
// relies on this when it passes an empty title to ask whether an app is native.
std::optional<std::string> source(std::string_view bundle, std::string_view title) {
  for (const auto& app : kNativeApps) {
    if (app.bundle == bundle) return app.service;
  }
  // Identifiers with these prefixes go through the title rules like a browser's, although
  // browserBundle() is false for them.
  bool web_app = starts_with(bundle, "com.google.Chrome.app.") || starts_with(bundle, "com.microsoft.edgemac.app.") ||
                 starts_with(bundle, "com.brave.Browser.app.");
  if (!browserBundle(bundle) && !web_app) return std::nullopt;
  // The cut bounds the text the patterns have to search. Cutting a title that was already cut
  // changes nothing, so callers may pass either form.
  icu::UnicodeString cut = utf16(windowTitle(title));
  for (const auto& rule : title_rules()) {
    if (rule.regex.search(cut)) return rule.service;
  }
  return std::nullopt;
}

// A known host yields its service even when the path is not a meeting; in_meeting is then false.
// No value means the address itself was rejected or its host is unknown.
std::optional<UrlMeeting> meetingURL(std::string_view url) {
  if (characters(url) > kMaxUrlCharacters) return std::nullopt;
  auto parsed = domain::url::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  // The host as written: a percent-encoded one ("evil.example%2f.zoom.us") could decode to a
  // name of another site.
  std::string host(parsed->encoded_host());
  if (host.empty() || host.find('%') != std::string::npos) return std::nullopt;
  // Host names ignore case, while the constants are lower case. The path keeps its case and is
  // matched case-sensitively below.
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string path = parsed->path();
  const icu::UnicodeString upath = utf16(path);
  // For services with freely named rooms, "/" is the front page and "/room" counts as a meeting.
  const bool long_path = characters(path) >= 2;
  auto pattern = [&](const char* p) {
    static std::map<std::string, std::unique_ptr<Regex>> compiled;  // detection runs on one thread
    // The cache is keyed by the pattern text. A first use creates an empty slot and compiles into
    // it; later addresses reuse it. Nothing guards the map, so calls from several threads at once
    // would race.
    auto& slot = compiled[p];
    if (!slot) slot = std::make_unique<Regex>(p, false);
    return slot->search(upath);
  };

  // "/abc-defg-hij" and "/meet/abc-defg-hij" are meetings. The closing (/|$) refuses a longer last
  // group such as "/abc-defg-hijk".
  if (host == kGoogleMeetHost) return UrlMeeting{"google-meet", pattern("^/(?:meet/)?[a-z]{3}-[a-z]{4}-[a-z]{3}(/|$)")};
  if (one_of(host, kTeamsHosts))
    return UrlMeeting{"teams", pattern("^/(l/meetup-join|meet|v2/)") || path.find("/calling") != std::string::npos ||
                                   path.find("/meetup-join/") != std::string::npos};
  for (auto domain : kZoomDomains) {
    // "/j/123" is a meeting, while "/pricing" gives zoom with in_meeting false.
    if (exact_or_subdomain(host, domain)) return UrlMeeting{"zoom", pattern("^/(wc|j|s|my)/")};
  }
  if (exact_or_subdomain(host, kWebexDomain)) return UrlMeeting{"webex", pattern("^/(meet|join|wbxmjs|webappng)/")};
  if (exact_or_subdomain(host, kWherebyDomain)) return UrlMeeting{"whereby", long_path};
  // ends_with_domain() leaves out the bare domain, so "8x8.vc" itself yields no service. The same
  // holds for the gotomeeting and bluejeans domains below.
  if (host == kJitsiHost || ends_with_domain(host, kJitsiDomain)) return UrlMeeting{"jitsi", long_path};
  if (host == kSlackHost) return UrlMeeting{"slack", starts_with(path, "/huddle")};
  if (one_of(host, kDiscordHosts)) return UrlMeeting{"discord", starts_with(path, "/channels/")};
  if (one_of(host, kGoToHosts) || ends_with_domain(host, kGoToDomain)) return UrlMeeting{"goto", long_path};
  if (ends_with_domain(host, kBlueJeansDomain)) return UrlMeeting{"bluejeans", long_path};
  return std::nullopt;
}

bool meetingWindow(std::string_view bundle, std::string_view title, CallControl call_control) {
  // Titles of the stage before a call. They are tested ahead of the call controls, so a lobby
  // title answers false even when call_control is true. Regex converts the pattern from UTF-8
  // first, which makes an accented letter in a class one character.
  static const Regex lobby(
      "\\b(?:pre[- ]?join|preview|waiting room|lobby|ready to join|join (?:a |the )?(?:meeting|call)|"
      "entrar (?:na |em )?(?:reuni[aã]o|chamada)|sala de espera|pr[eé]via|pronto para (?:entrar|participar))\\b",
      true);
  static const Regex zoom("\\bZoom (?:Meeting|Reuni[aã]o)\\b", true);
  // The product name is not enough: "Weekly call | Microsoft Teams" matches, "Chat | Microsoft
  // Teams" does not.
  static const Regex teams(
      "\\b(?:meeting|reuni[aã]o|call|chamada)\\b.*\\bTeams\\b|\\bTeams\\b.*\\b(?:meeting|reuni[aã]o|call|chamada)\\b",
      true);
  static const Regex webex("\\bWebex\\b.*\\b(?:meeting|reuni[aã]o)\\b|\\b(?:meeting|reuni[aã]o)\\b.*\\bWebex\\b", true);
  const std::string cut = windowTitle(title);
  const icu::UnicodeString u = utf16(cut);
  if (blank(u)) return false;
  if (lobby.search(u)) return false;
  if (!source(bundle, cut)) return false;
  // Comparing with true makes an undecided probe count as outside the call. Testing the optional
  // by itself would accept a stored false.
  if (browser_or_facetime(bundle)) return call_control == true;
  if (bundle == "us.zoom.xos") return zoom.search(u);
  if (bundle == "com.microsoft.teams" || bundle == "com.microsoft.teams2") return teams.search(u);
  if (bundle == "com.cisco.webexmeetingsapp" || bundle == "com.webex.meetingmanager" || bundle == "Cisco-Systems.Spark")
    return webex.search(u);
  // The remaining services, Discord and WhatsApp among them, have no title test here, so their
  // windows never prove a call.
  return false;
}

MeetingList meetingInventory(const std::vector<MeetingAppInfo>& apps,
                             const std::optional<std::vector<MeetingWindowInfo>>& windows, bool screen_allowed,
                             std::optional<int> frontmost_pid, const std::set<int>& scanned) {
  MeetingList out;
  // From here on the flag is only ever cleared. A list that was read but is empty still counts as
  // complete; one that was not read does not.
  out.complete = screen_allowed && windows.has_value();
  std::vector<const MeetingWindowInfo*> considered;
  if (screen_allowed && windows) {
    if (windows->size() > kMaxWindows) out.complete = false;
    for (std::size_t i = 0; i < windows->size() && i < kMaxWindows; ++i) {
      const auto& w = (*windows)[i];
      // A window without an owner could belong to a meeting app, so the view is incomplete. It
      // matches no app below, since an empty optional is unequal to every pid.
      if (!w.owner_pid) out.complete = false;
      considered.push_back(&w);
    }
  }
  for (const auto& app : apps) {
    std::map<std::string, bool> services;
    // A native app is listed as soon as it runs, even without a window. A browser gets an entry
    // only when one of its titles names a service.
    if (auto native = source(app.bundle, "")) {
      services[*native] = false;
    } else if (!browserBundle(app.bundle)) {
      continue;
    }
    for (const auto* w : considered) {
      if (w->owner_pid != app.pid) continue;
      // A negative layer is unknown and costs completeness. A known layer other than 0 is simply
      // passed over.
      if (w->layer < 0) {
        out.complete = false;
        continue;
      }
      if (w->layer != 0) continue;
      if (!w->title) {
        out.complete = false;
        continue;
      }
      if (blank(utf16(*w->title))) continue;
      auto service = source(app.bundle, *w->title);
      if (!service) continue;
      // For these apps the title cannot settle the call. If the probe gave no answer and the tabs
      // of this pid were not scanned either, the false recorded below is a guess, so the result is
      // marked incomplete.
      if (browser_or_facetime(app.bundle) && !w->call_control && !scanned.contains(app.pid)) out.complete = false;
      bool& entry = services[*service];  // a new entry starts false
      // One window inside a call is enough for the service; a later window cannot undo it.
      entry = entry || meetingWindow(app.bundle, *w->title, w->call_control);
    }
    for (const auto& [service, in_meeting] : services) {
      if (out.meetings.size() >= kMaxMeetings) {
        out.complete = false;
        continue;
      }
      out.meetings.push_back({service, meetingAppName(app.name), frontmost_pid == app.pid, in_meeting});
    }
  }
  return out;
}

// Example: " Sair da Reunião " becomes "sair da reuniao". NFD splits "ã" into "a" and a combining
// tilde, the loop drops the tilde, and NFC joins again what NFD split for other reasons, such as
// Hangul syllables. An ICU failure returns an empty string, which equals none of the phrases.
std::string foldLabel(std::string_view label) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString decomposed = nfd->normalize(first(utf16(label), 128), status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString bare;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
    i = decomposed.moveIndex32(i, 1);
  }
  icu::UnicodeString folded = nfc->normalize(bare, status);
  if (U_FAILURE(status)) return {};
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  return utf8(trimmed(folded));
}

CallControl callControlState(const std::vector<std::string>& labels, bool complete) {
  // Case-sensitive on purpose, because it is run on folded labels.
  static const Regex mute("\\b(?:microphone|microfone|mute|unmute)\\b", false);
  std::vector<std::string> folded;
  for (std::size_t i = 0; i < labels.size() && i < 64; ++i) folded.push_back(foldLabel(labels[i]));
  // A full leave phrase proves the call even when the scan was cut short, since labels not yet
  // seen could not disprove it.
  for (const auto& l : folded) {
    if (one_of(l, kLeavePhrases)) return true;
  }
  // The answers below depend on the other buttons too, so a partial scan stops here undecided.
  if (!complete) return std::nullopt;
  // Join phrases are tested before the weaker signs below: "Join now" with "Leave" and "Mute"
  // gives false.
  for (const auto& l : folded) {
    if (one_of(l, kJoinPhrases)) return false;
  }
  // A bare "leave" or "sair" may belong to something other than a call, so it needs a microphone
  // button beside it. "Leave" with "Mute microphone" gives true; "Leave" alone stays undecided.
  bool leave = false, muting = false;
  for (const auto& l : folded) {
    leave = leave || l == "leave" || l == "sair";
    muting = muting || mute.search(l);
  }
  if (leave && muting) return true;
  return std::nullopt;
}

CallControl combinedCallControl(const std::vector<CallControl>& states) {
  // Without this test, an empty list would pass as all false.
  if (states.empty()) return std::nullopt;
  bool all_false = true;
  for (const auto& s : states) {
    if (s == true) return true;
    // An undecided state is unequal to false, so {false, none} yields none while {false, false}
    // yields false.
    if (s != false) all_false = false;
  }
  if (all_false) return false;
  return std::nullopt;
}

void collect(const std::vector<std::string>& values, std::vector<std::string>& urls) {
  for (const auto& v : values) {
    // The prefix also admits "https" and is just a coarse filter; meetingURL() does the real
    // checking.
    if (starts_with(v, "http")) urls.push_back(v);
  }
}

std::vector<TabMeeting> tabMeetings(const MeetingAppInfo& app, const std::vector<std::string>& urls,
                                    std::optional<int> frontmost_pid) {
  std::map<std::string, bool> services;
  // The limit counts addresses examined, including those that belong to no service.
  for (std::size_t i = 0; i < urls.size() && i < kMaxTabUrls; ++i) {
    if (auto m = meetingURL(urls[i])) {
      bool& entry = services[m->source];
      entry = entry || m->in_meeting;
    }
  }
  std::vector<TabMeeting> found;
  for (const auto& [service, in_meeting] : services) {
    found.push_back({service, meetingAppName(app.name), frontmost_pid == app.pid, in_meeting});
  }
  return found;
}

void mergeTabMeetings(std::vector<Meeting>& meetings, const std::vector<TabMeeting>& tabs) {
  for (const auto& tab : tabs) {
    bool merged = false;
    for (auto& m : meetings) {
      // Both fields must agree, so the same service in two browsers stays two entries. The names
      // are comparable because both sides went through meetingAppName(). A merge leaves the
      // entry's active flag alone.
      if (m.source == tab.source && m.app == tab.app) {
        m.in_meeting = m.in_meeting || tab.in_meeting;
        merged = true;
        break;
      }
    }
    if (!merged && meetings.size() < kMaxMeetings) meetings.push_back(tab);
  }
}

nlohmann::json detectionObject(nlohmann::json status, bool mic_in_use, std::vector<Meeting> meetings, bool complete,
                               bool screen_revoked) {
  if (screen_revoked) {
    for (auto& m : meetings) m.in_meeting = false;
    status["screen"] = "not-determined";
    // Only "ready" is replaced; a status that already reports something else is kept.
    if (status["status"] == "ready") status["status"] = "not-determined";
    complete = false;
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& m : meetings) {
    list.push_back({{"source", m.source}, {"app", m.app}, {"active", m.active}, {"inMeeting", m.in_meeting}});
  }
  status["micInUse"] = mic_in_use;
  status["meetings"] = std::move(list);
  status["detectionComplete"] = complete;
  return status;
}

bool microphoneInUse() {
  auto inventory = tools::platform::audio::readInventory();
  // Only the default source counts: another source that is running does not make the microphone in
  // use. If the list or the default is unavailable, the answer is false.
  if (!inventory.listed || !inventory.default_source) return false;
  for (const auto& s : inventory.sources) {
    if (s.name == *inventory.default_source) return s.running;
  }
  return false;
}

nlohmann::json detect(const std::string& locale, const std::string& engine, const std::string& microphone_id) {
  namespace desktop = tools::platform::desktop;
  nlohmann::json base = status(locale, engine, microphone_id);
  const bool mic_in_use = microphoneInUse();
  const bool screen_allowed = base["screen"] == "authorized";

  std::vector<MeetingAppInfo> apps;
  for (auto& app : desktop::runningApps()) {
    apps.push_back({app.pid, app.identifier, app.name ? *app.name : std::string(kUnnamedApp)});
  }
  desktop::Screen screen;
  if (screen_allowed) screen = desktop::readScreen(kMaxWindows);
  const std::optional<int> frontmost = screen.frontmost_pid;

  // One moment in time shared by all the window probes, not an allowance for each. Many browser
  // windows therefore cannot stretch the detection in proportion.
  const double deadline = tools::platform::uptime() + kCallControlSeconds;
  // Stays null unless both screen and accessibility access are granted. The windows then keep an
  // empty call_control.
  tools::platform::accessibility::Session* session = nullptr;
  if (screen_allowed && base["accessibility"] == "authorized")
    session = tools::platform::accessibility::Session::open();
  ProbeCache cache;

  // Left empty when the window list was not read, which meetingInventory() treats differently from
  // a list with no windows.
  std::optional<std::vector<MeetingWindowInfo>> windows;
  if (screen.windows) {
    windows.emplace();
    for (const auto& w : *screen.windows) {
      MeetingWindowInfo info;
      info.owner_pid = w.owner_pid;
      if (w.title) info.title = windowTitle(*w.title);
      info.layer = w.layer;
      // Cheap conditions come first. Windows that meetingInventory() would skip, or whose owner is
      // unknown, use up none of the probe time.
      if (session && info.layer == 0 && info.owner_pid && info.title) {
        const MeetingAppInfo* owner = nullptr;
        for (const auto& app : apps) {
          if (app.pid == *info.owner_pid) {
            owner = &app;
            break;
          }
        }
        // Only a browser or FaceTime window that already maps to a service is probed, because the
        // probe's answer matters for no other.
        if (owner && browser_or_facetime(owner->bundle) && source(owner->bundle, *info.title))
          info.call_control = browserCallControl(*session, owner->pid, *info.title, deadline, cache);
      }
      windows->push_back(std::move(info));
    }
  }

  TabScan tabs;
  if (mic_in_use) {
    tabs = browserTabMeetings(apps, frontmost);
  } else {
    // Tabs are read only while the microphone is in use. Otherwise the browsers are entered as
    // scanned, so that an undecided window of theirs does not make the result incomplete.
    for (const auto& app : apps) {
      if (browserBundle(app.bundle)) tabs.scanned.insert(app.pid);
    }
  }

  MeetingList inventory = meetingInventory(apps, windows, screen_allowed, frontmost, tabs.scanned);
  // meetingInventory() sees just the windows in the list, so the total reported by the screen is
  // checked here.
  if (windows && screen.window_count > kMaxWindows) inventory.complete = false;
  mergeTabMeetings(inventory.meetings, tabs.found);
  // Access is asked again after all the reading. Only a loss during this run counts as revoked;
  // access missing from the start has already made the inventory incomplete.
  const bool revoked = screen_allowed && !desktop::screenAccess();
  return detectionObject(std::move(base), mic_in_use, std::move(inventory.meetings), inventory.complete, revoked);
}

}  // namespace nereo
