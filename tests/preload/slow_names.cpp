// A name resolver that answers late, for tests and benchmarks of what a slow lookup holds up.
// Built into the tests and, as a library of its own, loaded into a server with LD_PRELOAD: it
// takes the place of the C library's getaddrinfo in the whole process.
//
// A name "wait<ms>.<anything>.slow.invalid" (the .invalid domain never resolves anywhere) answers
// 127.0.0.1 after <ms> milliseconds, and "fail<ms>.<anything>.slow.invalid" answers after as long
// that the name could not be resolved (as a name server that does not answer in time makes it);
// every other name is looked up as before. With SLOW_NAMES_LOG
// set to a file, each slow lookup writes "begun <name>" there as it begins and "ended <name>" as it
// ends, so that a test can tell from outside the process.
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::string_view kSuffix = ".slow.invalid";

std::atomic<long> started{0};
std::atomic<long> finished{0};
// The turn (the count of lookups begun before it) of each slow lookup that has ended.
std::mutex ended_mutex;
std::vector<long> ended_turns;

void ended(long turn) {
  {
    std::lock_guard lock(ended_mutex);
    ended_turns.push_back(turn);
  }
  ++finished;
}

using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

Real real_getaddrinfo() {
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real;
}

// The milliseconds a slow name waits, or -1 for any other name.
long delay_of(const char* node) {
  if (!node) return -1;
  std::string_view name(node);
  if (!(name.starts_with("wait") || name.starts_with("fail")) || !name.ends_with(kSuffix)) return -1;
  char* end = nullptr;
  const long ms = std::strtol(node + 4, &end, 10);
  if (end == node + 4 || *end != '.' || ms < 0) return -1;
  return ms;
}

}  // namespace

namespace slow_names {

// Slow lookups begun and ended so far in this process.
long lookups_started() { return started.load(); }
long lookups_finished() { return finished.load(); }

long lookups_finished_since(long begun) {
  std::lock_guard lock(ended_mutex);
  long n = 0;
  for (long turn : ended_turns) n += turn >= begun ? 1 : 0;
  return n;
}

}  // namespace slow_names

namespace {

void note(const char* what, const char* node) {
  const char* path = std::getenv("SLOW_NAMES_LOG");
  if (!path || !*path) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %s\n", what, node);
    std::fclose(f);
  }
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  const long ms = delay_of(node);
  if (ms < 0) return real_getaddrinfo()(node, service, hints, res);
  const long turn = started++;
  note("begun", node);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (std::string_view(node).starts_with("fail")) {
    note("ended", node);
    ended(turn);
    return EAI_AGAIN;
  }
  addrinfo only{};
  only.ai_family = AF_INET;
  only.ai_socktype = hints && hints->ai_socktype ? hints->ai_socktype : SOCK_STREAM;
  only.ai_flags = AI_NUMERICHOST;
  const int rc = real_getaddrinfo()("127.0.0.1", service, &only, res);
  note("ended", node);
  ended(turn);
  return rc;
}
