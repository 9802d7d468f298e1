/*
 * Ties each job kind's name to the function that runs it and finds a row by exact name; the table
 * is constant, so the pointers and the span handed out stay valid for the whole run of the
 * program.
 */
#include "jobs/kinds.hpp"

#include <array>

#include "deletion.hpp"
#include "generation.hpp"
#include "transcription.hpp"

namespace jobs {

namespace {

Result<void> refresh_backups(App& app, const ClaimedJob& job) { return deletion_bookkeeping(app, job.id); }

constexpr std::array<Kind, 5> kKinds{{
    {"transcribe", transcribe, 5, "A transcrição parou", nullptr},
    {"summarize", summarize, 5, "O resumo falhou", nullptr},
    {"regenerate", regenerate, 5, {}, nullptr},
    {"delete_meeting", delete_meeting, 10, {}, refresh_backups},
    {"retention_sweep", retention_sweep, 5, {}, nullptr},
}};

}  // namespace

std::span<const Kind> kinds() { return kKinds; }

const Kind* kind_named(std::string_view name) {
  for (const Kind& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

}  // namespace jobs
