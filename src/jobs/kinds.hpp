// The kinds of job, one row each: what the queue must know of a kind (how often it is tried, and
// what its failures say on the meeting). What a kind runs is the worker's table
// (top/worker.cpp), which names the same kinds in the same order; the queue names no kind itself.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace jobs {

struct Kind {
  std::string_view name;
  std::int64_t attempts;  // max_attempts of a new job of the kind
  // How the meeting's failure text begins ("A transcrição parou"): a job with one shows its
  // retries on its processing meeting and, when it fails for good, moves the meeting to failed.
  // Empty: the meeting is left alone.
  std::string_view meeting_failure;
};

// The attempts of a job whose kind has no row.
inline constexpr std::int64_t kDefaultAttempts = 5;

// Every kind.
inline constexpr std::array<Kind, 5> kKinds{{
    {"transcribe", 5, "A transcrição parou"},
    {"summarize", 5, "O resumo falhou"},
    {"regenerate", 5, {}},
    {"delete_meeting", 10, {}},
    {"retention_sweep", 5, {}},
}};

// The row of the kind of that name; null for an unknown name.
constexpr const Kind* kind_named(std::string_view name) {
  for (const Kind& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace jobs
