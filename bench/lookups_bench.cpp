// The name lookups under the loads that their one thread must hold (bench/lookups_bench, run by
// bench/lookups.sh against bench/lib/dns_peer.py's name server, whose address it is given):
//
//   burst    2,000 lookups of names that answer at once, asked all at once (each from a fiber of a
//            person of its own, given up after 20 s): how many were answered, the median, 90th
//            percentile and slowest, how many ended otherwise, and the answers the kernel dropped
//            at the lookups' socket meanwhile
//   hanging  300 people with 10 names each that never answer, two clients each asking all ten at
//            once and again as soon as they end, 100 ms apart at the least (an agenda that
//            reloads; each lookup given up after 5 s, as the guarded fetch does), beside a person
//            whose names answer at once, ten at a time every half second: every 10 s the lookups
//            under way, the lookup thread's processor time, the process's resident memory, and
//            the bystander's lookups answered so far, with their slowest, and those that ended
//            otherwise
//
//   lookups_bench 127.0.0.1:PORT [SECONDS]     # the hanging part lasts SECONDS (90 by default)
//
// A benchmark, not a test: it asserts nothing. Figures move with the machine's load; compare runs
// made side by side.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "lib/process.hpp"
#include "runtime/fiber.hpp"
#include "runtime/lookups.hpp"
#include "runtime/runtime.hpp"
#include "runtime/waiter.hpp"

using runtime::Runtime;

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::ms_since;
using bench::resident_mb;

// The processor time of the thread named "lookup", in seconds.
double lookup_cpu_seconds() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "lookup") continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// The datagrams the kernel dropped at this process's UDP sockets.
std::size_t udp_drops_here() {
  std::set<std::string> ours;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) ours.insert(target.substr(8, target.size() - 9));
  }
  std::size_t drops = 0;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string skip, inode;
      std::size_t dropped = 0;
      for (int i = 0; i < 9; ++i) row >> skip;
      row >> inode >> skip >> skip >> dropped;
      if (ours.contains(inode)) drops += dropped;
    }
  }
  return drops;
}

// An outcome's name: the addresses, or the error's.
std::string outcome_of(const std::expected<std::vector<std::string>, lookups::LookupError>& r) {
  if (r) return r->empty() ? "no address" : "answered";
  switch (static_cast<int>(r.error())) {
    case 0: return "timed out";
    case 1: return "failed";
    case 2: return "stopped";
    case 3: return "busy";
    default: return "other";
  }
}

std::string counts_of(const std::map<std::string, std::size_t>& counts, const std::string& left_out) {
  std::string out;
  for (const auto& [what, n] : counts)
    if (what != left_out) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", n, what);
  return out.empty() ? "none otherwise" : out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

void burst(Runtime& runtime, lookups::Lookups& lookups) {
  constexpr std::size_t kBurst = 2000;
  fiber::Gate go;
  std::mutex mutex;
  std::vector<double> answered_ms;
  std::map<std::string, std::size_t> outcomes;
  std::atomic<std::size_t> done = 0;
  for (std::size_t i = 0; i < kBurst; ++i)
    if (!runtime.spawn_fiber([&, i] {
          fiber::set_owner(fmt::format("person-{}", i));
          go.wait();
          const auto start = Clock::now();
          auto r = lookups.look_up(fmt::format("wait0.b{}.burst.bench.test", i), 443, 20s);
          const double took = ms_since(start);
          {
            std::lock_guard lock(mutex);
            ++outcomes[outcome_of(r)];
            if (r) answered_ms.push_back(took);
          }
          ++done;
        }))
      break;
  while (go.waiting() < kBurst) std::this_thread::sleep_for(1ms);
  // A lookup that never answers keeps the resolver's socket open, and its count with it.
  std::promise<void> held_ended;
  (void)runtime.spawn_fiber([&] {
    (void)lookups.look_up("hang.held.burst.bench.test", 443, 60s);
    held_ended.set_value();
  });
  std::this_thread::sleep_for(100ms);
  const std::size_t drops_before = udp_drops_here();
  go.open();
  while (done.load() < kBurst) std::this_thread::sleep_for(1ms);
  const std::size_t dropped = udp_drops_here() - drops_before;
  std::printf(
      "burst: %zu lookups at once, %zu answered: median %.0f ms, p90 %.0f ms, slowest %.0f ms; %s; "
      "%zu answers dropped at the lookups' socket\n",
      kBurst, answered_ms.size(), percentile(answered_ms, 0.5), percentile(answered_ms, 0.9),
      percentile(answered_ms, 1.0), counts_of(outcomes, "answered").c_str(), dropped);
  lookups.stop();
  held_ended.get_future().wait();
  lookups.resume();
}

void hanging(Runtime& runtime, lookups::Lookups& lookups, std::chrono::seconds length) {
  constexpr std::size_t kPeople = 300;
  constexpr std::size_t kNames = 10;
  constexpr std::size_t kClients = 2;
  std::atomic<bool> stop = false;
  std::atomic<std::size_t> crowd_busy = 0;
  std::atomic<std::size_t> crowd_lookups = 0;
  std::atomic<std::size_t> clients_ended = 0;
  for (std::size_t p = 0; p < kPeople; ++p)
    for (std::size_t c = 0; c < kClients; ++c)
      (void)runtime.spawn_fiber([&, p] {
        fiber::set_owner(fmt::format("crowd-{}", p));
        while (!stop.load()) {
          const auto round = Clock::now();
          fiber::run_all(kNames, [&](std::size_t n) {
            auto r = lookups.look_up(fmt::format("hang.n{}.p{}.bench.test", n, p), 443, 5s);
            ++crowd_lookups;
            if (!r && static_cast<int>(r.error()) == 3) ++crowd_busy;
          });
          // A page, however soon it ends, takes its client a moment to ask again.
          const auto took = Clock::now() - round;
          if (took < 100ms)
            (void)fiber::suspend_for(std::chrono::ceil<std::chrono::milliseconds>(100ms - took), [](fiber::Wake) {});
        }
        ++clients_ended;
      });

  std::mutex mutex;
  std::vector<double> bystander_ms;
  std::map<std::string, std::size_t> bystander;
  std::promise<void> bystander_ended;
  (void)runtime.spawn_fiber([&] {
    fiber::set_owner("bystander");
    for (std::size_t round = 0; !stop.load(); ++round) {
      fiber::run_all(kNames, [&](std::size_t n) {
        const auto start = Clock::now();
        auto r = lookups.look_up(fmt::format("wait0.r{}.n{}.eva.bench.test", round, n), 443, 5s);
        const double took = ms_since(start);
        std::lock_guard lock(mutex);
        ++bystander[outcome_of(r)];
        if (r) bystander_ms.push_back(took);
      });
      (void)fiber::suspend_for(500ms, [](fiber::Wake) {});
    }
    bystander_ended.set_value();
  });

  std::printf(
      "hanging: %zu people x %zu names that never answer, %zu clients each, beside a bystander; resident %.1f MB\n",
      kPeople, kNames, kClients, resident_mb());
  const auto start = Clock::now();
  double cpu = lookup_cpu_seconds();
  for (auto at = 10s; at <= length; at += 10s) {
    std::this_thread::sleep_until(start + at);
    const double now_cpu = lookup_cpu_seconds();
    std::lock_guard lock(mutex);
    std::printf(
        "  %3lld s: %5zu lookups under way, %4zu waited for; lookup thread %.2f s of processor a second; resident "
        "%.1f MB; crowd %zu ended (%zu busy); bystander %zu answered (slowest %.0f ms), %s\n",
        static_cast<long long>(at.count()), lookups.asked(), lookups.waiting(), (now_cpu - cpu) / 10.0, resident_mb(),
        crowd_lookups.load(), crowd_busy.load(), bystander_ms.size(), percentile(bystander_ms, 1.0),
        counts_of(bystander, "answered").c_str());
    std::fflush(stdout);
    cpu = now_cpu;
  }
  stop = true;
  lookups.stop();
  bystander_ended.get_future().wait();
  while (clients_ended.load() < kPeople * kClients) std::this_thread::sleep_for(10ms);
  lookups.resume();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lookups_bench 127.0.0.1:PORT [SECONDS]\n");
    return 2;
  }
  const auto length = std::chrono::seconds(argc > 2 ? std::stoi(argv[2]) : 90);
  Runtime runtime;
  lookups::Lookups lookups;
  if (!lookups.use_servers(argv[1])) {
    std::fprintf(stderr, "lookups_bench: %s is no name server address\n", argv[1]);
    return 2;
  }
  burst(runtime, lookups);
  hanging(runtime, lookups, length);
  lookups.close();
  return 0;
}
