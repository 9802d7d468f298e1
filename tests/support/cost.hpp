// What one call costs: the processor time of the calling thread, and how far the process's
// resident memory rose above where it stood when the call began (its peak, which the kernel
// keeps: VmHWM, reset first through /proc/self/clear_refs). Both are compared with a control's in
// the same test, or with a budget far from what the fault costs, never with a time of their own.
//
//   const testsupport::Cost cost = testsupport::cost_of([&] { read(body); });
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

namespace testsupport {

struct Cost {
  std::chrono::microseconds cpu{0};
  std::int64_t peak_growth = 0;  // bytes; 0 when /proc cannot say
};

namespace cost_detail {

// A line of /proc/self/status ("VmRSS", "VmHWM") in bytes; -1 when missing.
inline std::int64_t status_bytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024;
  return -1;
}

inline std::chrono::microseconds thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) +
         std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace cost_detail

template <class F>
Cost cost_of(F&& call) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::int64_t before = cost_detail::status_bytes("VmRSS");
  const auto cpu = cost_detail::thread_cpu();
  call();
  Cost out;
  out.cpu = cost_detail::thread_cpu() - cpu;
  const std::int64_t peak = cost_detail::status_bytes("VmHWM");
  if (before >= 0 && peak >= 0) out.peak_growth = peak - before;
  return out;
}

}  // namespace testsupport
