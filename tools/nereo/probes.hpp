// The probes of browser windows and tabs: the call controls a window shows, read from its
// accessibility tree, and the meetings of a browser's tab addresses.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "accessibility.hpp"
#include "detection.hpp"

namespace nereo {

inline constexpr std::size_t kMaxProbedWindows = 16;
inline constexpr std::size_t kMaxScanNodes = 512;
inline constexpr std::size_t kMaxScanChildren = 64;
inline constexpr int kMaxScanDepth = 13;  // the children of deeper nodes are not taken
inline constexpr std::size_t kMaxLabels = 64;
inline constexpr std::size_t kMaxLabelCharacters = 128;
inline constexpr double kTabSeconds = 2.5;
// How long the call-control probes of one detection may read, all windows together.
inline constexpr double kCallControlSeconds = 2.0;

// Each process's accessibility windows, read once per detection.
using ProbeCache = std::map<int, std::vector<tools::platform::accessibility::Element>>;

// The call-control state of the windows of `pid` titled `title` (already cut), combined;
// none when the app's windows cannot be read or it has more than 16. No call is made at or
// after `deadline` (system uptime, seconds).
CallControl browserCallControl(tools::platform::accessibility::Session& session, int pid, const std::string& title,
                               double deadline, ProbeCache& cache);

// The call-control state of one window, scanned breadth-first within the bounds above; true
// as soon as a leave phrase is among the enabled buttons' labels.
CallControl scanWindow(tools::platform::accessibility::Session& session,
                       const tools::platform::accessibility::Element& window, double deadline);

struct TabScan {
  std::vector<TabMeeting> found;
  std::set<int> scanned;  // the browsers whose tab addresses were read
};

// The tab meetings of every tab-reporting browser among `apps`, one browser after another,
// each given 2.5 seconds; a browser that publishes no address is left out of `scanned`.
TabScan browserTabMeetings(const std::vector<MeetingAppInfo>& apps, std::optional<int> frontmost_pid);

}  // namespace nereo
