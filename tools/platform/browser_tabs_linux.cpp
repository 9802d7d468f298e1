// Tab addresses from the document frames of a browser's accessibility tree, breadth-first.
// A document is not looked into: the frames inside a page are not tabs.
#include <deque>

#include "accessibility.hpp"
#include "browser_tabs.hpp"

namespace tools::platform::browser_tabs {

namespace {

constexpr std::size_t kMaxNodes = 4096;
constexpr std::size_t kMaxChildren = 256;
constexpr int kMaxDepth = 32;

}  // namespace

std::optional<std::vector<std::string>> tabAddresses(int pid, double deadline) {
  auto* session = accessibility::Session::open();
  if (!session) return std::nullopt;
  auto app = session->application(pid, deadline);
  if (!app) return std::nullopt;
  std::vector<std::string> addresses;
  std::deque<std::pair<accessibility::Element, int>> queue{{*app, 0}};
  std::size_t taken = 0;
  while (!queue.empty() && taken < kMaxNodes) {
    auto [node, depth] = std::move(queue.front());
    queue.pop_front();
    ++taken;
    auto role = session->role(node, deadline);
    if (!role) {
      if (accessibility::Session::expired(deadline)) return std::nullopt;
      continue;
    }
    if (*role == "AXWebArea") {
      if (auto address = session->documentAddress(node, deadline)) addresses.push_back(std::move(*address));
      continue;
    }
    if (depth >= kMaxDepth) continue;
    auto children = session->children(node, kMaxChildren, deadline);
    if (!children) {
      if (accessibility::Session::expired(deadline)) return std::nullopt;
      continue;
    }
    for (auto& child : children->first) {
      if (queue.size() >= kMaxNodes) break;
      queue.emplace_back(std::move(child), depth + 1);
    }
  }
  if (accessibility::Session::expired(deadline) || addresses.empty()) return std::nullopt;
  return addresses;
}

}  // namespace tools::platform::browser_tabs
