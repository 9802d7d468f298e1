// The speech-to-text provider: an OpenAI-compatible HTTP API or the offline fake. Both turn the
// audio of one chunk into recognised pieces placed on the recording's time line.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "outbound/http.hpp"
#include "outbound/provider_error.hpp"
#include "providers/outbound_names.hpp"

namespace providers::speech {

// What this module uses of the outbound floor besides what every provider does
// (outbound_names.hpp), by its own names.
using outbound::FormPart;

// The largest answer body read from the speech API.
inline constexpr std::size_t kReadLimit = 4'000'000;

// The first names of the two people of the demonstration data, who speak in the fake's script.
inline constexpr std::string_view kFirstDemoName = "Marina";
inline constexpr std::string_view kSecondDemoName = "Rafael";

// The audio of one chunk and where it sits, as the caller hands it over. Read only.
struct Clip {
  std::span<const std::uint8_t> audio;  // the chunk's audio as the browser uploaded it
  std::string content_type;             // one of the five canonical audio types
  std::string language;                 // a language tag such as "pt-BR"
  std::int64_t seq = 0;                 // the chunk's sequence number, from 0
  std::int64_t offset_ms = 0;           // where the chunk starts on the recording's time line
};

// One recognised piece of speech, its times on the recording's time line in milliseconds.
struct Heard {
  std::string speaker;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;

  bool operator==(const Heard&) const = default;
};

using Transcript = std::vector<Heard>;

// The configured OpenAI-compatible speech API.
struct OpenAiSpeech {
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;
  std::chrono::milliseconds timeout{60000};
  HttpClient client;

  // POST "{base}/audio/transcriptions" (multipart: file, model, response_format "verbose_json",
  // language) with the bearer key and the time-out; the reply decoded by decode_verbose. Fails
  // without sending when the key is missing or empty ("Falta TALLYROOM_OPENAI_API_KEY para
  // transcrever.") or the content type cannot be a part's type ("Não foi possível montar o
  // áudio."); a status outside 2xx is "O provedor de fala recusou a chamada." with it. Blocks.
  ProviderResult<Transcript> transcribe(const Clip& clip) const;
};

// The file extension sent for a content type: mp3, ogg, m4a, wav, else webm.
std::string_view file_extension(std::string_view content_type);

// The pieces of a "verbose_json" reply placed at `offset_ms`: blank segments dropped, negative
// times raised to 0, an end before its start raised to it, seconds rounded to milliseconds
// (halves away from zero) and added to the offset, saturating at the 64-bit limits. Without any
// segment left, a non-blank "text" becomes one piece at the offset. A body that is not exactly
// that JSON object (wrong types, missing segment members, trailing bytes): permanent "O provedor
// de fala devolveu um formato inesperado.".
ProviderResult<Transcript> decode_verbose(std::string_view body, std::int64_t offset_ms);

// One scripted answer of the fake provider.
struct FakeOutcome {
  struct Segments {
    std::vector<Heard> heard;
  };
  struct Timeout {};
  struct Status {
    std::uint16_t status = 0;
  };
  std::variant<Segments, Timeout, Status> value;
};

// The offline transcriber: scripted answers first, then its default script. Shared by every
// caller; the queue has its own lock, held only to push or take one answer.
class FakeSpeech {
 public:
  // Queues an answer for a later transcription call.
  void push(FakeOutcome outcome);
  // Moves the oldest queued answer into `out`; false when none is queued.
  bool take(FakeOutcome& out);

  // The oldest queued answer (segments exactly as queued, a time-out, or a refusal with its
  // status); with none queued, the default script's pair number max(seq, 0) mod 3 placed at the
  // clip's offset: lines at +0 and +6000 ms, each 5500 ms long. The audio is not looked at.
  ProviderResult<Transcript> transcribe(const Clip& clip);

 private:
  std::mutex mutex_;
  std::deque<FakeOutcome> queue_;
};

// The configured provider. A type of its own rather than a name for the variant, so that a header
// that only holds one (app/app.hpp) declares it without including this one.
struct Speech : std::variant<OpenAiSpeech, std::shared_ptr<FakeSpeech>> {
  using variant::variant;
};

// The configured provider's answer for the clip.
ProviderResult<Transcript> transcribe(const Speech& speech, const Clip& clip);

}  // namespace providers::speech
