#include "web/crowd.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <limits>

namespace server {

namespace {

// A limit past this is as good as this: connections cost memory long before they cost this many
// descriptors.
constexpr std::uint64_t kLargestLimit = std::uint64_t{1} << 20;

}  // namespace

Crowd::Caps Crowd::caps_of_process(std::uint64_t held) {
  rlimit descriptors{};
  std::uint64_t limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0)
    limit = descriptors.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : descriptors.rlim_cur;
  return caps_for(limit, held);
}

Crowd::Caps Crowd::caps_for(std::uint64_t descriptor_limit, std::uint64_t held) {
  const std::uint64_t limit = std::clamp<std::uint64_t>(descriptor_limit, 2, kLargestLimit);
  // A quarter for what opens descriptors as it goes (transfers, refusals, files), at least 64
  // (half of a very small limit); what is held from the start besides; the rest for connections.
  const std::uint64_t reserve = std::max(std::min<std::uint64_t>(64, limit / 2), limit / 4);
  const std::uint64_t left = limit - reserve;
  Caps caps;
  caps.descriptors = static_cast<std::size_t>(descriptor_limit);
  caps.held = static_cast<std::size_t>(held);
  caps.connections = static_cast<std::size_t>(std::max<std::uint64_t>(1, left - std::min(held, left)));
  caps.per_client = std::max<std::size_t>(1, caps.connections / 4);
  caps.remote = std::max<std::size_t>(1, caps.connections - caps.connections / 4);
  caps.refusals = static_cast<std::size_t>(std::clamp<std::uint64_t>(reserve / 8, 1, 64));
  caps.transfers = static_cast<std::size_t>(std::max<std::uint64_t>(1, reserve / 2));
  return caps;
}

std::uint64_t Crowd::descriptors_held() {
  std::uint64_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++n;
  // The listing's own descriptor was one of them.
  return n > 0 ? n - 1 : 0;
}

Crowd::Crowd(Caps caps) : caps_(caps) {}

Crowd::Admission Crowd::admit(Id id, const Peer& peer) {
  Admission a;
  // Each check that finds its bound reached lets one idle connection go, which also makes room
  // under the bounds after it (that connection counted in them as well).
  bool room = true;
  if (!peer.loopback) {
    auto it = addresses_.find(peer.address);
    if (it != addresses_.end() && it->second.count >= caps_.per_client) room = let_go_oldest(it->second.idle, a.close);
    else if (remote_held_ >= caps_.remote) room = let_go_oldest(idle_remote_, a.close);
    else if (held_.size() >= caps_.connections) room = let_go_oldest(idle_all_, a.close);
  } else if (held_.size() >= caps_.connections) {
    room = let_go_oldest(idle_all_, a.close);
  }
  if (!room) return a;

  Held& h = held_.try_emplace(id).first->second;
  h.id = id;
  h.loopback = peer.loopback;
  if (!peer.loopback) {
    h.address = &*addresses_.try_emplace(peer.address).first;
    ++h.address->second.count;
    ++remote_held_;
  }
  start_idling(h);
  a.admitted = true;
  return a;
}

bool Crowd::idle(Id id) {
  auto it = held_.find(id);
  if (it == held_.end()) return false;
  start_idling(it->second);
  return true;
}

bool Crowd::busy(Id id) {
  auto it = held_.find(id);
  if (it == held_.end()) return false;
  stop_idling(it->second);
  return true;
}

void Crowd::leave(Id id) { forget(id); }

void Crowd::join(Order& order, Held& h, Link Held::*link) {
  (h.*link).older = order.newest;
  (h.*link).newer = nullptr;
  if (order.newest) (order.newest->*link).newer = &h;
  else order.oldest = &h;
  order.newest = &h;
}

void Crowd::part(Order& order, Held& h, Link Held::*link) {
  Link& l = h.*link;
  if (l.older) (l.older->*link).newer = l.newer;
  else order.oldest = l.newer;
  if (l.newer) (l.newer->*link).older = l.older;
  else order.newest = l.older;
  l = Link{};
}

void Crowd::start_idling(Held& h) {
  if (h.idle) return;
  h.idle = true;
  join(idle_all_, h, &Held::all);
  if (!h.loopback) {
    join(idle_remote_, h, &Held::remote);
    join(h.address->second.idle, h, &Held::own);
  }
}

void Crowd::stop_idling(Held& h) {
  if (!h.idle) return;
  h.idle = false;
  part(idle_all_, h, &Held::all);
  if (!h.loopback) {
    part(idle_remote_, h, &Held::remote);
    part(h.address->second.idle, h, &Held::own);
  }
}

bool Crowd::let_go_oldest(const Order& from, std::vector<Id>& close) {
  if (!from.oldest) return false;
  const Id id = from.oldest->id;
  close.push_back(id);
  forget(id);
  return true;
}

void Crowd::forget(Id id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  Held& h = it->second;
  stop_idling(h);
  if (!h.loopback) {
    // Its entry goes once no connection of the address is held: then none points to it.
    if (--h.address->second.count == 0) addresses_.erase(addresses_.find(h.address->first));
    --remote_held_;
  }
  held_.erase(it);
}

}  // namespace server
