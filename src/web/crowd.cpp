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

Crowd::~Crowd() {
  for (auto& [id, h] : held_) shares_.leave(h);
}

std::vector<std::string> Crowd::levels_of(const Peer& peer) {
  std::vector<std::string> levels;
  levels.reserve(peer.path.size());
  levels.emplace_back(peer.loopback ? "local" : "remote");
  if (!peer.path.empty()) levels.insert(levels.end(), peer.path.begin(), peer.path.end() - 1);
  return levels;
}

Crowd::Admission Crowd::admit(Id id, const Peer& peer) {
  Admission a;
  const std::vector<std::string> levels = levels_of(peer);
  const std::string& key = peer.path.empty() ? levels.front() : peer.path.back();
  const bool over_all = held_.size() >= caps_.connections;
  const bool over_remote = !peer.loopback && remote_held_ >= caps_.remote;
  a.close.reserve(1);

  // Its place, made before anything changes (all or nothing), and counted with its address's (so
  // that its entry stays should the connection let go for it be its address's last).
  Held& h = held_.try_emplace(id).first->second;
  std::pair<const std::string, Address>* address = nullptr;
  try {
    address = &*addresses_.try_emplace(key).first;
    shares_.reserve(h, levels, key);
  } catch (...) {
    if (address && address->second.count == 0) addresses_.erase(addresses_.find(address->first));
    held_.erase(id);
    throw;
  }
  ++address->second.count;

  if (over_all || over_remote) {
    // A remote newcomer past the remote connections' room takes the place of another remote one.
    const Held* way = static_cast<const Held*>(shares_.giving_way(levels, key, over_remote ? 1 : 0));
    if (!way) way = address->second.idle.oldest;
    if (!way) {
      shares_.release(h);
      if (--address->second.count == 0) addresses_.erase(addresses_.find(address->first));
      held_.erase(id);
      return a;
    }
    a.close.push_back(way->id);
    forget(way->id);
  }

  h.id = id;
  h.loopback = peer.loopback;
  h.address = address;
  if (!peer.loopback) ++remote_held_;
  shares_.join(h, true);
  set_state(h, State::Idle);
  a.admitted = true;
  return a;
}

bool Crowd::idle(Id id) {
  auto it = held_.find(id);
  if (it == held_.end()) return false;
  set_state(it->second, State::Idle);
  return true;
}

bool Crowd::reading(Id id) {
  auto it = held_.find(id);
  if (it == held_.end()) return false;
  set_state(it->second, State::Reading);
  return true;
}

bool Crowd::whole(Id id) {
  auto it = held_.find(id);
  if (it == held_.end()) return false;
  set_state(it->second, State::Whole);
  return true;
}

void Crowd::leave(Id id) { forget(id); }

// The connection's state, its place in its address's idle order and whether it may give way follow.
void Crowd::set_state(Held& h, State state) {
  Order& idle = h.address->second.idle;
  if (h.idling) {
    (h.older ? h.older->newer : idle.oldest) = h.newer;
    (h.newer ? h.newer->older : idle.newest) = h.older;
    h.older = h.newer = nullptr;
    h.idling = false;
  }
  h.state = state;
  if (state == State::Idle) {
    h.older = idle.newest;
    h.newer = nullptr;
    (idle.newest ? idle.newest->newer : idle.oldest) = &h;
    idle.newest = &h;
    h.idling = true;
  }
  shares_.set_movable(h, state != State::Whole);
}

void Crowd::forget(Id id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  Held& h = it->second;
  set_state(h, State::Whole);  // out of its address's idle order
  shares_.leave(h);
  // Its address's entry goes once no connection of the address is held: then none points to it.
  if (--h.address->second.count == 0) addresses_.erase(addresses_.find(h.address->first));
  if (!h.loopback) --remote_held_;
  held_.erase(it);
}

}  // namespace server
