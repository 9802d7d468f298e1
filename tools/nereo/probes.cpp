/*
 * Looks for meetings in browser windows and tabs within fixed limits. browserCallControl selects a
 * process's windows by title, using the per-detection cache, has scanWindow walk each match and
 * combines the results. scanWindow collects the labels of enabled buttons and tells
 * callControlState whether the tree was seen in full. browserTabMeetings works separately, from
 * tab addresses instead of the accessibility tree.
 */
#include "probes.hpp"

#include <array>
#include <string_view>

#include "browser_tabs.hpp"
#include "main_loop.hpp"

namespace nereo {

namespace accessibility = tools::platform::accessibility;

namespace {

// Roles whose children need not be readable.
constexpr std::array<std::string_view, 7> kLeafRoles = {"AXStaticText", "AXImage",    "AXTextField", "AXTextArea",
                                                        "AXScrollBar",  "AXMenuItem", "AXButton"};

// An unknown role is not a leaf, so unreadable children under it make the scan incomplete.
bool leaf(const std::optional<std::string>& role) {
  if (!role) return false;
  for (auto r : kLeafRoles) {
    if (r == *role) return true;
  }
  return false;
}

}  // namespace

CallControl scanWindow(accessibility::Session& session, const accessibility::Element& window, double deadline) {
  struct Queued {
    accessibility::Element node;
    int depth;
  };
  std::vector<Queued> queue{{window, 0}};  // every node ever queued; `next` is the front
  std::size_t next = 0;
  std::vector<std::string> labels;
  bool complete = true;
  while (next < queue.size() && next < kMaxScanNodes && !accessibility::Session::expired(deadline)) {
    // A copy, not a reference: the pushes below can reallocate the queue.
    const Queued item = queue[next++];
    auto role = session.role(item.node, deadline);
    if (!role) complete = false;
    if (role == "AXButton") {
      auto enabled = session.enabled(item.node, deadline);
      if (!enabled) complete = false;
      // An unreadable state compares unequal to true, so that button adds no labels and only marks
      // the scan incomplete.
      if (enabled == true) {
        for (auto read : {&accessibility::Session::name, &accessibility::Session::description}) {
          auto label = (session.*read)(item.node, deadline);
          if (!label || label->empty()) continue;
          if (labels.size() >= kMaxLabels) {
            complete = false;
            continue;
          }
          labels.push_back(firstCharacters(*label, kMaxLabelCharacters));
        }
        // The scan is still partial, so false is passed for completeness; only a definite true
        // ends it early.
        if (callControlState(labels, false) == true) return true;
      }
    }
    const bool too_deep = item.depth > kMaxScanDepth;
    // Beyond the depth limit no children are requested and only their count matters: a node at
    // depth 14 with one child makes the scan incomplete, one without children does not.
    auto children = session.children(item.node, too_deep ? 0 : kMaxScanChildren, deadline);
    if (!children) {
      if (!leaf(role)) complete = false;
      continue;
    }
    const std::size_t n = children->count;
    // With 500 nodes queued and 20 children, the total of 520 passes 512: the scan is incomplete,
    // though 12 children are still queued.
    if (n > kMaxScanChildren || queue.size() + n > kMaxScanNodes) complete = false;
    if (too_deep) {
      if (n != 0) complete = false;
      continue;
    }
    for (auto& child : children->first) {
      if (queue.size() >= kMaxScanNodes) break;
      queue.push_back({std::move(child), item.depth + 1});
    }
  }
  // The deadline is tested again because it may have passed while the last node was being read.
  const bool all_taken = next == queue.size() && !accessibility::Session::expired(deadline);
  return callControlState(labels, all_taken && complete);
}

CallControl browserCallControl(accessibility::Session& session, int pid, const std::string& title, double deadline,
                               ProbeCache& cache) {
  if (accessibility::Session::expired(deadline)) return std::nullopt;
  auto cached = cache.find(pid);
  if (cached == cache.end()) {
    auto app = session.application(pid, deadline);
    if (!app) return std::nullopt;
    auto windows = session.windows(*app, deadline);
    if (!windows || windows->size() > kMaxProbedWindows) return std::nullopt;
    // Only a successful read is cached, so after a failure the next call for this process tries
    // again.
    cached = cache.emplace(pid, std::move(*windows)).first;
  }
  std::vector<CallControl> results;
  for (const auto& window : cached->second) {
    auto name = session.name(window, deadline);
    if (!name) {
      // A window without a readable name might be the wanted one, so it counts as unknown instead
      // of being skipped.
      results.push_back(std::nullopt);
      continue;
    }
    if (windowTitle(*name) != title) continue;
    results.push_back(scanWindow(session, window, deadline));
  }
  return combinedCallControl(results);
}

TabScan browserTabMeetings(const std::vector<MeetingAppInfo>& apps, std::optional<int> frontmost_pid) {
  TabScan scan;
  for (const auto& app : apps) {
    if (!scriptableBrowser(app.bundle)) continue;
    // The deadline is set anew for each browser, so a slow one does not use up the next one's
    // time; three browsers are allowed 7.5 seconds in all.
    auto addresses = tools::platform::browser_tabs::tabAddresses(app.pid, tools::platform::uptime() + kTabSeconds);
    if (!addresses) continue;
    // Recorded before any meeting is sought, so a browser that was read but has no meeting still
    // counts as scanned.
    scan.scanned.insert(app.pid);
    std::vector<std::string> urls;
    collect(*addresses, urls);
    auto found = tabMeetings(app, urls, frontmost_pid);
    scan.found.insert(scan.found.end(), found.begin(), found.end());
  }
  return scan;
}

}  // namespace nereo
