// The transcription step of a stopped recording (jobs::transcribe): chunk by chunk from storage through the speech
// provider into sealed transcript segments, with progress texts on the meeting, then the summary job.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/store.hpp"
#include "jobs/queue.hpp"

namespace core {
class Notifier;
}  // namespace core
namespace providers::speech {
struct Speech;
}  // namespace providers::speech
namespace providers::storage {
class Storage;
}  // namespace providers::storage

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

// What transcription uses beyond the store: where the audio is kept, the speech provider, and the
// job worker's wake-up (the summary it queues). The start fills it from the App
// (App::transcriber).
struct Transcriber : core::Store {
  const providers::storage::Storage& storage;
  const providers::speech::Speech& speech;
  core::Notifier& wake;
};

// The step of "transcribe" jobs: transcribes the capture's chunks that have no transcript yet,
// then queues the summary.
JobResult transcribe(Transcriber transcriber, const ClaimedJob& job);

}  // namespace jobs
