// The rules of meeting detection over plain values: services of apps, titles and addresses,
// the in-meeting decisions, the meeting list, the call-control decision and the tab logic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "detection.hpp"

namespace {

using nereo::CallControl;
using nereo::Meeting;
using nereo::MeetingAppInfo;
using nereo::MeetingWindowInfo;
using nereo::UrlMeeting;

// A browser identifier, for which the title or the tab address picks the service. kZoom below is a
// native one, which settles the service without a title.
constexpr const char* kChrome = "com.google.Chrome";
constexpr const char* kZoom = "us.zoom.xos";

// The identifier is tried before the title. A native identifier settles the service, a browser's
// hands the choice to the title, and an identifier that is neither gives none even for "Zoom
// Meeting", as org.example.Editor shows. The installed web app com.google.Chrome.app.abcdef counts
// as a browser although its identifier differs from kChrome.
TEST(Source, NativeAppsByIdentifierAndBrowsersByTitle) {
  struct Case {
    std::string bundle;
    std::string title;
    // nullopt expects that no service is recognised, so the app would not count as a meeting app
    // on the strength of this title.
    std::optional<std::string> service;
  };
  // Service words alone are not always enough: "Meet" needs a separator and more text, and "Slack"
  // needs a huddle. For the length limit, " Discord" is 8 units: after 2030 fillers it ends at
  // 2038 and is seen whole, after 2048 it lies wholly beyond the cut.
  const std::vector<Case> cases = {
      // Native apps, whatever the title.
      {"com.apple.FaceTime", "", "facetime"},
      {kZoom, "anything", "zoom"},
      {"com.microsoft.teams2", "", "teams"},
      {"Cisco-Systems.Spark", "", "webex"},
      {"com.hnc.Discord", "", "discord"},
      {"com.tinyspeck.slackmacgap", "", "slack"},
      {"com.apple.WhatsApp", "", "whatsapp"},
      {"com.tdesktop.Telegram", "", "telegram"},
      {"com.skype.skype", "", "skype"},
      {"com.logmein.goto", "", "goto"},
      {"com.bluejeansnet.Blue", "", "bluejeans"},
      {"co.around.Around", "", "around"},
      {"us.zoom.xos.other", "Zoom Meeting", std::nullopt},  // exact identifiers only
      // Browser titles, every separator.
      {kChrome, "Meet - abc-defg-hij", "google-meet"},
      {kChrome, "Meet – abc-defg-hij", "google-meet"},
      {kChrome, "Google Meet — abc-defg-hij - Google Chrome", "google-meet"},
      {kChrome, "abc-defg-hij | Google Meet", "google-meet"},
      {kChrome, "meet.google.com/abc-defg-hij", "google-meet"},
      {kChrome, "  Meet | Weekly sync", "google-meet"},
      {kChrome, "Meet", std::nullopt},
      {kChrome, "Zoom Meeting", "zoom"},
      {kChrome, "zoom.us/j/123", "zoom"},
      {kChrome, "zoomXus/j/123", std::nullopt},  // the dot is literal
      {kChrome, "Chat | Microsoft Teams", "teams"},
      {kChrome, "teams.microsoft.com", "teams"},
      {kChrome, "Webex Meeting", "webex"},
      {kChrome, "webex.com - room", "webex"},
      {kChrome, "Whereby", "whereby"},
      {kChrome, "meet.jit.si/room", "jitsi"},
      {kChrome, "Jitsi Meet", "jitsi"},
      {kChrome, "Huddle in #general - Slack", "slack"},
      {kChrome, "Slack | Huddle", "slack"},
      {kChrome, "Slack", std::nullopt},
      {kChrome, "Discord | #voice", "discord"},
      {kChrome, "Zoom Meeting and Discord", "zoom"},  // the first rule that matches
      {"com.google.Chrome.app.abcdef", "Meet - abc-defg-hij", "google-meet"},
      {"org.example.Editor", "Zoom Meeting", std::nullopt},
      // Only the first 2048 UTF-16 code units of a title count.
      {kChrome, std::string(2048, 'x') + " Discord", std::nullopt},
      {kChrome, std::string(2030, 'x') + " Discord", "discord"},
  };
  for (const auto& c : cases) {
    // The trace takes 60 bytes of the title, so a failure in one of the 2000-character rows stays
    // readable. A shorter title is taken whole.
    SCOPED_TRACE(c.bundle + " / " + c.title.substr(0, 60));
    EXPECT_EQ(nereo::source(c.bundle, c.title), c.service);
  }
}

// The answer has three outcomes. nullopt means the host belongs to no known service, a result with
// false means the service's host but not a meeting path (such as /landing), and a result with true
// means both fit. A change must keep the first two apart, because tabMeetings still lists a
// landing page, as out of a meeting.
TEST(MeetingURL, ServicesHostsAndPaths) {
  struct Case {
    std::string url;
    std::optional<UrlMeeting> result;
  };
  // Hosts are compared without regard to case, paths with it. A domain rule matches at a dot, so
  // us02web.zoom.us fits and notzoom.us does not. The bare domain fits for zoom.us, but 8x8.vc and
  // bluejeans.com need a subdomain before them. A numeric port and one user name before the host
  // are put aside before comparing, while ":443x" makes the whole address give nothing.
  const std::vector<Case> cases = {
      {"https://meet.google.com/abc-defg-hij", UrlMeeting{"google-meet", true}},
      {"https://meet.google.com/abc-defg-hij?authuser=0", UrlMeeting{"google-meet", true}},
      {"https://meet.google.com/meet/abc-defg-hij/", UrlMeeting{"google-meet", true}},
      {"https://meet.google.com/landing", UrlMeeting{"google-meet", false}},
      {"https://MEET.Google.COM/abc-defg-hij", UrlMeeting{"google-meet", true}},
      {"https://meet.google.com/ABC-DEFG-HIJ", UrlMeeting{"google-meet", false}},  // path case is kept
      {"https://teams.microsoft.com/l/meetup-join/19%3a", UrlMeeting{"teams", true}},
      {"https://teams.live.com/meet/123", UrlMeeting{"teams", true}},
      {"https://teams.microsoft.com/_#/calling", UrlMeeting{"teams", false}},  // a fragment is not the path
      {"https://teams.microsoft.com/x/calling/1", UrlMeeting{"teams", true}},
      {"https://teams.microsoft.com/", UrlMeeting{"teams", false}},
      {"https://us02web.zoom.us/j/123", UrlMeeting{"zoom", true}},
      {"https://us02web.zoom.us/J/123", UrlMeeting{"zoom", false}},
      {"https://ZOOM.US/j/123", UrlMeeting{"zoom", true}},
      {"https://app.zoom.com/wc/123", UrlMeeting{"zoom", true}},
      {"https://notzoom.us/j/123", std::nullopt},
      {"https://acme.webex.com/meet/pr123", UrlMeeting{"webex", true}},
      {"https://whereby.com/team", UrlMeeting{"whereby", true}},
      {"https://whereby.com/", UrlMeeting{"whereby", false}},
      {"https://meet.jit.si/MyRoom", UrlMeeting{"jitsi", true}},
      {"https://x.8x8.vc/room", UrlMeeting{"jitsi", true}},
      {"https://8x8.vc/room", std::nullopt},
      {"https://app.slack.com/huddle/T1/C1", UrlMeeting{"slack", true}},
      {"https://app.slack.com/client/T1", UrlMeeting{"slack", false}},
      {"https://discord.com/channels/1/2", UrlMeeting{"discord", true}},
      {"https://app.goto.com/meeting/123", UrlMeeting{"goto", true}},
      {"https://global.gotomeeting.com/join/1", UrlMeeting{"goto", true}},
      {"https://acme.bluejeans.com/123", UrlMeeting{"bluejeans", true}},
      {"https://bluejeans.com/123", std::nullopt},
      {"https://example.com/j/123", std::nullopt},
      {"not a url", std::nullopt},
      {"https://", std::nullopt},
      {"https://meet.google.com/abc-defg-hij/\xff", std::nullopt},
      {"/abc-defg-hij", std::nullopt},
      // The host runs to the first "/", "?" or "#", however it begins.
      {"https://10.0.0.1.zoom.us/j/123", UrlMeeting{"zoom", true}},
      {"https://meet.google.com:443x/abc-defg-hij", std::nullopt},
      {"https://10.0.0.1:443.zoom.us/j/123", std::nullopt},
      // Crafted links whose host a browser reads as another site: never a meeting.
      {"https://evil.example\\@zoom.us/j/1", std::nullopt},
      {"https://evil.example%2f.zoom.us/j/1", std::nullopt},
      {"https://evil.example%2F.zoom.us/j/1", std::nullopt},
      {"https://evil.example%40zoom.us/j/1", std::nullopt},
      {"https://evil.example\\.zoom.us/j/1", std::nullopt},
      {"https://evil.example@me@zoom.us/j/1", std::nullopt},
      {"https://zoom.us\\@evil.example/j/1", std::nullopt},
      {"https://zoom.us@evil.example/j/1", std::nullopt},
      {"https://zoom.us.evil.example/j/1", std::nullopt},
      {"https://evil.example/zoom.us/j/1", std::nullopt},
      {"https://evil.example?.zoom.us/j/1", std::nullopt},
      {"https://evil.example#.zoom.us/j/1", std::nullopt},
      {"https://evil.example\t.zoom.us/j/1", std::nullopt},
      {"//us02web.zoom.us/j/123", std::nullopt},  // a tab's address is absolute
      // Real meeting links, with what they carry beside the host.
      {"https://us02web.zoom.us/j/85923412345?pwd=aBcD1234eFgH5678iJkL", UrlMeeting{"zoom", true}},
      {"https://us02web.zoom.us:443/j/123", UrlMeeting{"zoom", true}},
      {"https://ana@us02web.zoom.us/j/123", UrlMeeting{"zoom", true}},
      {"https://meet.google.com/abc-defg-hij?authuser=1&hs=179#chat", UrlMeeting{"google-meet", true}},
      {"https://teams.microsoft.com/l/meetup-join/19%3ameeting_NjA%40thread.v2/0?context=%7b%22Tid%22%7d",
       UrlMeeting{"teams", true}},
      {"https://acme.webex.com/meet/j.doe", UrlMeeting{"webex", true}},
      {"https://whereby.com/team-standup?embed", UrlMeeting{"whereby", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(nereo::meetingURL(c.url), c.result);
  }
  // 4096 characters are read; 4097 are not.
  std::string base = "https://meet.google.com/abc-defg-hij?q=";
  // The base is 39 characters, so 4057 letters bring it to exactly 4096. The padding goes into the
  // query, which leaves host and path a valid meeting, so length is the one thing that differs
  // between this line and the next. EXPECT_TRUE on the optional checks that there is a result, not
  // its in-meeting flag.
  EXPECT_TRUE(nereo::meetingURL(base + std::string(4096 - base.size(), 'a')));
  EXPECT_FALSE(nereo::meetingURL(base + std::string(4097 - base.size(), 'a')));
}

// Two kinds of evidence meet here. For Zoom, Teams and Webex the native title decides without a
// call-control answer. A browser window needs a title that names a service and a call-control
// answer of true, and lobby words in the title overrule that true. FaceTime is in a meeting here
// on call control, while native Discord is not even with it.
TEST(MeetingWindow, LobbiesServicesAndNativeTitles) {
  struct Case {
    std::string bundle;
    std::string title;
    // Three-valued: true for in a call, false for not in one, nullopt for no answer. The last two
    // both give "not in a meeting" here, but they must stay distinct, since a missing answer can
    // make the whole detection incomplete.
    CallControl call_control;
    bool in_meeting;
  };
  // "Weekly notes" with call control true guards the title condition: in-call buttons in a window
  // whose title names no service do not make a meeting. "Zoom Meeting Preview" does the same for
  // the native rule, where a lobby word beats an otherwise matching title.
  const std::vector<Case> cases = {
      {kZoom, "Zoom Meeting", std::nullopt, true},
      {kZoom, "Zoom Reunião", std::nullopt, true},
      {kZoom, "Zoom", std::nullopt, false},
      {kZoom, "Zoom Meeting - Waiting room", std::nullopt, false},
      {kZoom, "Zoom Meeting Preview", std::nullopt, false},
      {kZoom, "   \n", std::nullopt, false},
      {"com.microsoft.teams2", "Weekly call | Microsoft Teams", std::nullopt, true},
      {"com.microsoft.teams2", "Chat | Microsoft Teams", std::nullopt, false},
      {"com.microsoft.teams", "Reunião - Teams", std::nullopt, true},
      {"com.microsoft.teams2", "Pre-join | Teams meeting", std::nullopt, false},
      {"Cisco-Systems.Spark", "Webex personal meeting", std::nullopt, true},
      {"Cisco-Systems.Spark", "Webex", std::nullopt, false},
      {"com.hnc.Discord", "Discord", true, false},  // no title rule for the native app
      {kChrome, "Meet - abc-defg-hij", true, true},
      {kChrome, "Meet - abc-defg-hij", false, false},
      {kChrome, "Meet - abc-defg-hij", std::nullopt, false},
      {kChrome, "Meet - abc-defg-hij - Pronto para participar", true, false},
      {kChrome, "Meet - abc-defg-hij - Sala de espera", true, false},
      {kChrome, "Meet - abc-defg-hij - Entrar na reunião", true, false},
      {kChrome, "Ready to join - Meet - abc-defg-hij", true, false},
      {kChrome, "Weekly notes", true, false},
      {"com.apple.FaceTime", "FaceTime", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle + " / " + c.title);
    EXPECT_EQ(nereo::meetingWindow(c.bundle, c.title, c.call_control), c.in_meeting);
  }
}

// Builds an ordinary window: layer 0, where meeting titles count, and no call-control answer. The
// owner and title are plain values here, so cases that need either one absent write the braces out
// themselves.
MeetingWindowInfo window(int owner, const std::string& title, int layer = 0, CallControl call_control = std::nullopt) {
  return {owner, title, layer, call_control};
}

// Native meeting apps are listed even without a window, and a window can only turn their row to in
// a meeting. A browser gets a row only through a window with a meeting title. The Editor has no
// service, so its "Zoom Meeting" window adds nothing. Rows come in the order of the apps.
TEST(MeetingInventory, AppsWindowsLayersAndLimits) {
  // The Discord entry carries kUnnamedApp, which is why its expected rows read "Reunião".
  const std::vector<MeetingAppInfo> apps = {{10, kZoom, "Zoom"},
                                            {20, kChrome, "Google Chrome"},
                                            {30, "org.example.Editor", "Editor"},
                                            {40, "com.hnc.Discord", nereo::kUnnamedApp}};
  struct Case {
    const char* name;
    // An absent list and an empty one differ: nullopt means the windows could not be read and
    // expects an incomplete detection, while an empty list is a full answer that there are none.
    std::optional<std::vector<MeetingWindowInfo>> windows;
    bool screen;
    // Process ids of the browsers whose tabs were scanned. One case leaves it empty, and its
    // browser window has no call-control answer either, so nothing settles whether a call is on:
    // the meeting is listed as not in progress and the detection is incomplete.
    std::set<int> scanned;
    std::vector<Meeting> meetings;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"no windows",
       std::vector<MeetingWindowInfo>{},
       true,
       {20},
       {{"zoom", "Zoom", true, false}, {"discord", "Reunião", false, false}},
       true},
      {"zoom in a meeting, chrome in a call",
       std::vector<MeetingWindowInfo>{window(10, "Zoom Meeting"), window(20, "Meet - abc-defg-hij", 0, true),
                                      window(30, "Zoom Meeting")},
       true,
       {20},
       {{"zoom", "Zoom", true, true},
        {"google-meet", "Google Chrome", false, true},
        {"discord", "Reunião", false, false}},
       true},
      {"a layer above 0 and a blank title count for nothing",
       std::vector<MeetingWindowInfo>{window(10, "Zoom Meeting", 3), window(10, "  ")},
       true,
       {20},
       {{"zoom", "Zoom", true, false}, {"discord", "Reunião", false, false}},
       true},
      {"a layer below 0, an unknown owner, no title: incomplete",
       std::vector<MeetingWindowInfo>{
           window(10, "Zoom Meeting", -1), {std::nullopt, "x", 0, std::nullopt}, {10, std::nullopt, 0, std::nullopt}},
       true,
       {20},
       {{"zoom", "Zoom", true, false}, {"discord", "Reunião", false, false}},
       false},
      {"a browser meeting window neither probed nor scanned: incomplete",
       std::vector<MeetingWindowInfo>{window(20, "Meet - abc-defg-hij")},
       true,
       {},
       {{"zoom", "Zoom", true, false},
        {"google-meet", "Google Chrome", false, false},
        {"discord", "Reunião", false, false}},
       false},
      {"no screen access: apps only, incomplete",
       std::vector<MeetingWindowInfo>{window(10, "Zoom Meeting")},
       false,
       {20},
       {{"zoom", "Zoom", true, false}, {"discord", "Reunião", false, false}},
       false},
      {"no window list",
       std::nullopt,
       true,
       {20},
       {{"zoom", "Zoom", true, false}, {"discord", "Reunião", false, false}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 10 is the process treated as active. It is Zoom's, so Zoom's row is active in each case,
    // even where its windows are missing or unreadable.
    auto got = nereo::meetingInventory(apps, c.windows, c.screen, 10, c.scanned);
    EXPECT_EQ(got.meetings, c.meetings);
    EXPECT_EQ(got.complete, c.complete);
  }
}

// Both halves check that hitting a limit is reported through `complete` and does not pass
// silently.
TEST(MeetingInventory, ThirtyMeetingsAtMostAndWindowsBeyondTheLimit) {
  std::vector<MeetingAppInfo> apps;
  // Distinct names, "Zoom 0" to "Zoom 34", let the last row show which apps were kept: the first
  // 30, ending at "Zoom 29". The empty window list and granted screen access below rule out other
  // reasons for being incomplete.
  for (int i = 0; i < 35; ++i) apps.push_back({100 + i, kZoom, "Zoom " + std::to_string(i)});
  auto got = nereo::meetingInventory(apps, std::vector<MeetingWindowInfo>{}, true, std::nullopt, {});
  EXPECT_EQ(got.meetings.size(), 30u);
  EXPECT_EQ(got.meetings.back().app, "Zoom 29");
  EXPECT_FALSE(got.complete);

  // Only the first 4096 windows are read: a meeting window after them is not seen.
  std::vector<MeetingWindowInfo> windows(4096, window(1, "x"));
  // This is window number 4097. The fillers belong to process 1, which matches no app, so they do
  // nothing but use up the limit.
  windows.push_back(window(100, "Zoom Meeting"));
  got = nereo::meetingInventory({{100, kZoom, "Zoom"}}, windows, true, std::nullopt, {});
  // The app keeps its row because it is native. What is lost with the unread window is the
  // in-meeting mark.
  EXPECT_EQ(got.meetings, (std::vector<Meeting>{{"zoom", "Zoom", false, false}}));
  EXPECT_FALSE(got.complete);
}

TEST(MeetingInventory, AppNamesAreCutAndCleaned) {
  // Seven characters come before the z's, so the cut at 128 keeps 121 of them. Dropping \x01 and
  // \x7f afterwards leaves 126 characters. Cleaning before cutting would leave 123 z's, so the
  // expected string fixes the order of the two steps.
  std::string name = "Zo\x01om\x7f\t" + std::string(200, 'z');
  auto got = nereo::meetingInventory({{1, kZoom, name}}, std::nullopt, false, std::nullopt, {});
  // Must stop the test on failure, because the next check indexes the first row. The row exists
  // although there is neither a window list nor screen access: a native app needs only to be
  // running.
  ASSERT_EQ(got.meetings.size(), 1u);
  // Cut to 128 characters first, then the control characters removed (tab, line feed and
  // carriage return are kept).
  EXPECT_EQ(got.meetings[0].app, "Zoom\t" + std::string(121, 'z'));
  EXPECT_EQ(nereo::meetingAppName("Reuni\xc3"), "Reuni\xef\xbf\xbd");  // broken UTF-8 repaired
}

// One explicit leave label, such as "Leave call", is proof enough even from a partial reading, and
// it beats a join label. A join label means "not in a call" only when the reading is complete,
// since an unread label might still be a leave button. The vague "Leave" and "Sair" need a
// microphone or mute label beside them and a complete reading.
TEST(CallControlState, LeaveJoinAndMute) {
  struct Case {
    std::vector<std::string> labels;
    // Whether the labels are the whole set. It turns {"Participar agora"} from false into no
    // answer.
    bool complete;
    CallControl state;
  };
  // Labels are compared whole, after trimming and ignoring case. "  LEAVE MEETING \n" therefore
  // matches, while "Sair agora" and "Microfones" do not, although each contains a word that would.
  const std::vector<Case> cases = {
      {{"Leave call"}, false, true},
      {{"  LEAVE MEETING \n"}, true, true},
      {{"Encerrar Reunião"}, false, true},
      {{"Sair da chamada"}, true, true},
      {{"Participar agora"}, true, false},
      {{"Participar agora"}, false, std::nullopt},
      {{"Participar agora", "Leave call"}, true, true},
      {{"Voltar à tela inicial"}, true, false},
      {{"Sair", "Microfone"}, true, true},
      {{"Sair", "Ativar microfone"}, true, true},
      {{"Sair"}, true, std::nullopt},
      {{"Leave", "Mute"}, false, std::nullopt},
      {{"Sair agora", "Microfone"}, true, std::nullopt},
      {{"Microfones", "Leave"}, true, std::nullopt},
      {{}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.labels) + (c.complete ? " complete" : " partial"));
    EXPECT_EQ(nereo::callControlState(c.labels, c.complete), c.state);
  }
  // Only the first 64 labels count.
  std::vector<std::string> many(64, "Camera");
  // Label number 65. The reading is passed as complete and "Camera" says nothing about a call, so
  // an answer of true could come only from reading past the limit.
  many.push_back("Leave call");
  EXPECT_EQ(nereo::callControlState(many, true), std::nullopt);
  // A label is cut to 128 characters before it is compared.
  EXPECT_EQ(nereo::foldLabel(std::string(130, ' ') + "Leave call"), "");
}

// One true settles the combined answer whatever the others say. A false needs every answer to be
// false, because a window that gave none might be the one in the call.
TEST(CombinedCallControl, AnyTrueAllFalseElseNone) {
  using L = std::vector<CallControl>;
  // With no answers at all, "all false" would hold vacuously. The result must still be no answer,
  // or an app that was not probed would count as out of a call.
  EXPECT_EQ(nereo::combinedCallControl(L{}), std::nullopt);
  EXPECT_EQ(nereo::combinedCallControl(L{std::nullopt, true}), true);
  EXPECT_EQ(nereo::combinedCallControl(L{false, false}), false);
  EXPECT_EQ(nereo::combinedCallControl(L{false, std::nullopt}), std::nullopt);
}

// Follows addresses along their path: collect filters them, tabMeetings turns them into one row
// per service, and mergeTabMeetings joins those rows to the list made from windows.
TEST(TabMeetings, ServicesInOrderTheFirst400AndTheMerge) {
  MeetingAppInfo chrome{20, kChrome, "Google\x01 Chrome"};
  std::vector<std::string> urls;
  nereo::collect({"https://meet.google.com/landing", "about:blank", "https://zoom.us/j/1", "chrome://newtab",
                  "https://meet.google.com/abc-defg-hij"},
                 urls);
  EXPECT_EQ(urls.size(), 3u);
  auto found = nereo::tabMeetings(chrome, urls, 20);
  // The two Meet tabs share a row. The landing page opens it as not in a meeting and the later
  // room address turns it to true without moving it, so google-meet stays ahead of zoom. Process
  // 20 is Chrome's own, hence active, and the control character is gone from the name.
  EXPECT_EQ(found, (std::vector<Meeting>{{"google-meet", "Google Chrome", true, true},
                                         {"zoom", "Google Chrome", true, true}}));

  // 500 addresses: the meeting at 401 is not classified.
  std::vector<std::string> many(400, "https://example.com/");
  many.push_back("https://meet.google.com/abc-defg-hij");
  EXPECT_TRUE(nereo::tabMeetings(chrome, many, std::nullopt).empty());
  // Index 399 is the last address read. The landing page there gives a row, and its false shows
  // that the room at index 400 was not looked at, as it would have turned the row to true.
  many[399] = "https://meet.google.com/landing";
  EXPECT_EQ(nereo::tabMeetings(chrome, many, std::nullopt),
            (std::vector<Meeting>{{"google-meet", "Google Chrome", false, false}}));

  // The merge: the same service and app is marked in a meeting, never back; others appended
  // while there is room.
  std::vector<Meeting> meetings = {{"google-meet", "Google Chrome", false, false}, {"zoom", "Zoom", false, true}};
  // Rows match on service and app together. Teams in Google Chrome therefore gets a row of its
  // own, although Google Chrome is already listed for google-meet.
  nereo::mergeTabMeetings(meetings, {{"google-meet", "Google Chrome", false, true},
                                     {"zoom", "Zoom", false, false},
                                     {"teams", "Google Chrome", false, false}});
  EXPECT_EQ(meetings, (std::vector<Meeting>{{"google-meet", "Google Chrome", false, true},
                                            {"zoom", "Zoom", false, true},
                                            {"teams", "Google Chrome", false, false}}));
  std::vector<Meeting> full(30, Meeting{"zoom", "Zoom", false, false});
  // Being in a meeting does not earn a place beyond the 30 rows, the same cap that
  // meetingInventory keeps.
  nereo::mergeTabMeetings(full, {{"teams", "Google Chrome", false, true}});
  EXPECT_EQ(full.size(), 30u);
}

// The last argument says that screen access was lost. It overrides what the caller passed: the
// complete flag given as true comes out false, and so does inMeeting, while the active mark and
// the microphone state pass through.
TEST(DetectionObject, RevokedScreenAccessUndoesEveryMeeting) {
  nlohmann::json status = {{"status", "ready"}, {"screen", "authorized"}};
  auto reply = nereo::detectionObject(status, true, {{"zoom", "Zoom", true, true}}, true, true);
  // Whole objects are compared, so an extra or missing key fails the test, while the order of keys
  // does not matter.
  EXPECT_EQ(reply, nlohmann::json::parse(R"({"status":"not-determined","screen":"not-determined","micInUse":true,
      "meetings":[{"source":"zoom","app":"Zoom","active":true,"inMeeting":false}],"detectionComplete":false})"));
  // The same status object is passed again and must still read "ready", so the first call may not
  // have written its "not-determined" into it.
  reply = nereo::detectionObject(status, false, {{"zoom", "Zoom", true, true}}, true, false);
  EXPECT_EQ(reply["meetings"][0]["inMeeting"], true);
  EXPECT_EQ(reply["status"], "ready");
  EXPECT_EQ(reply["detectionComplete"], true);
}

TEST(WindowTitle, RepairedAndCutInUtf16Units) {
  EXPECT_EQ(nereo::windowTitle("Zoom\xff Meeting"), "Zoom\xef\xbf\xbd Meeting");
  // 2047 units and a character outside the basic plane: its half is repaired.
  std::string title = std::string(2047, 'a') + "\xf0\x9f\x98\x80";
  // The emoji takes two UTF-16 units, 2048 and 2049. The cut after 2048 leaves its first half,
  // which is no valid character alone and becomes U+FFFD. The title still has 2048 units.
  EXPECT_EQ(nereo::windowTitle(title), std::string(2047, 'a') + "\xef\xbf\xbd");
  // size() counts bytes, which equal UTF-16 units here only because the title is plain ASCII.
  EXPECT_EQ(nereo::windowTitle(std::string(4097, 'a')).size(), 2048u);
}

}  // namespace
