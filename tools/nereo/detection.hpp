// Meeting detection: which meeting apps run, which windows and tabs show a meeting service,
// and whether the person is inside the call. The rules here take plain values; detect() reads
// the desktop, the accessibility bus and the sound server and applies them.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace nereo {

inline constexpr std::size_t kMaxWindows = 4096;
inline constexpr std::size_t kMaxMeetings = 30;
inline constexpr std::size_t kMaxTitleUnits = 2048;  // UTF-16 code units
inline constexpr std::size_t kMaxAppNameCharacters = 128;
inline constexpr std::size_t kMaxUrlCharacters = 4096;
inline constexpr std::size_t kMaxTabUrls = 400;
inline constexpr const char* kUnnamedApp = "Reunião";

// Call-control state: true (in-call controls), false (join controls on a fully scanned
// window), none (undecided).
using CallControl = std::optional<bool>;

// One running application.
struct MeetingAppInfo {
  int pid = 0;
  std::string bundle;  // its identifier, as the identity table gives it
  std::string name;    // its display name; kUnnamedApp when it has none
};

// One window of the window list.
struct MeetingWindowInfo {
  std::optional<int> owner_pid;      // none when the owner is unknown
  std::optional<std::string> title;  // cut and repaired (windowTitle); none when unreadable
  int layer = -1;                    // -1 when unknown
  CallControl call_control;          // the probe's answer; none when not probed
};

// One element of "meetings"; a tab meeting has the same shape.
struct Meeting {
  std::string source;
  std::string app;
  bool active = false;
  bool in_meeting = false;
  bool operator==(const Meeting&) const = default;
};
using TabMeeting = Meeting;

struct MeetingList {
  std::vector<Meeting> meetings;
  bool complete = true;
};

struct UrlMeeting {
  std::string source;
  bool in_meeting = false;
  bool operator==(const UrlMeeting&) const = default;
};

// A window name as read: ill-formed UTF-8 repaired (U+FFFD), cut to its first 2048 UTF-16
// code units (a surrogate pair cut in half is repaired too).
std::string windowTitle(std::string_view raw);

// An app name as listed: its first 128 characters without the control characters
// [\x00-\x08\x0b\x0c\x0e-\x1f\x7f]; ill-formed UTF-8 repaired.
std::string meetingAppName(std::string_view name);

// The first `n` characters (Unicode scalar values) of UTF-8 text, ill-formed bytes repaired.
std::string firstCharacters(std::string_view text, std::size_t n);

// The service a native app's identifier, or a browser's window title, belongs to.
std::optional<std::string> source(std::string_view bundle, std::string_view title);

// One of the eleven browsers.
bool browserBundle(std::string_view bundle);

// The browsers whose tabs are asked for.
bool scriptableBrowser(std::string_view bundle);

// The service of a tab address, and whether the address is inside a meeting; none for an
// address that is too long, does not parse, has no host or belongs to no service.
std::optional<UrlMeeting> meetingURL(std::string_view url);

// Whether a window shows the person inside a meeting.
bool meetingWindow(std::string_view bundle, std::string_view title, CallControl call_control);

// The meetings of the running apps and their windows, and whether the view was complete.
MeetingList meetingInventory(const std::vector<MeetingAppInfo>& apps,
                             const std::optional<std::vector<MeetingWindowInfo>>& windows, bool screen_allowed,
                             std::optional<int> frontmost_pid, const std::set<int>& scanned);

// The decision over the enabled buttons' labels of one window.
CallControl callControlState(const std::vector<std::string>& labels, bool complete);

// Several windows' states as one: any true, else all false, else none.
CallControl combinedCallControl(const std::vector<CallControl>& states);

// The label as compared: cut to 128 characters, case and diacritics folded, trimmed.
std::string foldLabel(std::string_view label);

// Appends the addresses among `values` (those beginning with "http") to `urls`.
void collect(const std::vector<std::string>& values, std::vector<std::string>& urls);

// The tab meetings of one browser from its tab addresses: the first 400 classified, one per
// service in ascending order, in a meeting when any tab of the service is.
std::vector<TabMeeting> tabMeetings(const MeetingAppInfo& app, const std::vector<std::string>& urls,
                                    std::optional<int> frontmost_pid);

// Adds tab meetings to the list: one of the same service and app is marked in a meeting
// when the tab is; the others are appended while there is room for them.
void mergeTabMeetings(std::vector<Meeting>& meetings, const std::vector<TabMeeting>& tabs);

// The detection object from the status object and what detection found. With
// `screen_revoked` (screen access lost during the detection) no meeting is in a meeting,
// the screen is "not-determined" and the detection is incomplete.
nlohmann::json detectionObject(nlohmann::json status, bool mic_in_use, std::vector<Meeting> meetings, bool complete,
                               bool screen_revoked);

// The "detect" reply, read now.
nlohmann::json detect(const std::string& locale, const std::string& engine, const std::string& microphone_id);

}  // namespace nereo
