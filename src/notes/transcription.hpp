// The transcription step of a stopped recording (jobs::transcribe): chunk by chunk from storage through the speech
// provider into sealed transcript segments, with progress texts on the meeting, then the summary job.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "jobs/queue.hpp"

namespace core {
struct App;
}  // namespace core

namespace transcription {

// The language tag sent with every chunk.
inline constexpr std::string_view kLanguage = "pt-BR";
// Pieces of one chunk's answer beyond this many are dropped.
inline constexpr std::size_t kMaxPieces = 500;
// Longest stored segment text and speaker label, in characters.
inline constexpr std::size_t kMaxText = 4000;
inline constexpr std::size_t kMaxSpeaker = 40;
// Stands in for a speaker the provider did not name.
inline constexpr std::string_view kDefaultSpeaker = "Falante";

// The associated data that binds a segment's sealed text (`text_cipher`) to its row: a fixed
// label, ":" and the segment id. Every reader of transcript segments opens with it.
std::string segment_seal_label(std::string_view segment_id);

}  // namespace transcription

namespace jobs {

// The step of "transcribe" jobs: transcribes the capture's chunks that have no transcript yet,
// then queues the summary.
JobResult transcribe(core::App& app, const ClaimedJob& job);

}  // namespace jobs
