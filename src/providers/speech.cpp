/*
 * Turns one clip of audio into timed pieces of text, either through a multipart POST to the
 * configured API or from answers held in memory. On the HTTP path the clip is checked, sent,
 * judged by status, read up to a limit and handed to decode_verbose, which does all the parsing
 * and places the times. Failures come back as ProviderError values, and JSON exceptions stop
 * inside decode_verbose. The scripted path shares one mutex-guarded queue between callers and
 * falls back to a fixed script when that queue is empty.
 */
#include "providers/speech.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "base/json.hpp"

#include "domain/text.hpp"

namespace providers::speech {

namespace {

constexpr std::string_view kFallbackSpeaker = "Falante";
constexpr std::string_view kFormatError = "O provedor de fala devolveu um formato inesperado.";

ProviderError permanent(std::string_view message) {
  return ProviderError{std::string(message), std::nullopt, ProviderErrorKind::Permanent};
}

// Used by both providers, so a scripted status yields the same error as a real reply with that
// status.
ProviderError refused(std::uint16_t status) {
  return ProviderError{fmt::format("{} recusou a chamada.", "O provedor de fala"), status,
                       ProviderErrorKind::HttpStatus};
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // Overflow needs two operands of the same sign, so the sign of b alone tells which limit was
  // passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// A whole number of milliseconds, saturating at the 64-bit limits (NaN gives 0).
std::int64_t saturating_ms(double ms) {
  // NaN compares false with both limits below and would reach the cast, which is undefined for it.
  if (std::isnan(ms)) return 0;
  constexpr double kTop = 9223372036854775808.0;  // 2^63
  // The largest 64-bit integer has no exact double, so the test is against 2^63 itself, with >=.
  // The lower limit, -2^63, is exact and may pass through to the cast.
  if (ms >= kTop) return std::numeric_limits<std::int64_t>::max();
  if (ms < -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// Seconds from the start of the chunk, placed on the recording's time line.
std::int64_t placed(std::int64_t offset_ms, double seconds) {
  // Rounds first because the cast truncates: 1.2346 s is 1234.6 ms and becomes 1235, so with an
  // offset of 30000 the result is 31235.
  return saturating_add(offset_ms, saturating_ms(std::round(seconds * 1000.0)));
}

// A content type that a multipart part can carry as its media type.
bool usable_part_type(std::string_view type) {
  if (type.empty()) return false;
  for (unsigned char c : type)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// The speaker is a view and must point at a string literal; the text is owned because some lines
// are formatted at run time.
struct Line {
  std::string_view speaker;
  std::string text;
};

// The default script: three pairs of lines, two speakers each.
std::array<Line, 2> script_pair(std::int64_t n) {
  switch (n) {
    case 0:
      return {Line{"Falante 1", "Obrigado por virem. A pauta de hoje é o preço do piloto e a data do beta."},
              Line{"Falante 2", "Decidimos manter o piloto em quarenta e nove dólares por assento."}};
    case 1:
      return {Line{"Falante 1", fmt::format("A {} vai enviar o deck revisado até sexta.", kFirstDemoName)},
              Line{"Falante 2", "Combinado: o beta abre para os dez primeiros clientes no dia quinze."}};
    default:
      return {
          Line{"Falante 1", "Ficou em aberto se o plano anual entra no piloto."},
          Line{"Falante 2", fmt::format("O {} vai levantar os números do plano anual até quarta.", kSecondDemoName)}};
  }
}

}  // namespace

std::string_view file_extension(std::string_view content_type) {
  // Matches the whole string exactly, so a type with parameters, such as "audio/ogg;codecs=opus",
  // ends up as webm.
  if (content_type == "audio/mpeg") return "mp3";
  if (content_type == "audio/ogg") return "ogg";
  if (content_type == "audio/mp4") return "m4a";
  if (content_type == "audio/wav") return "wav";
  return "webm";
}

ProviderResult<Transcript> decode_verbose(std::string_view body, std::int64_t offset_ms) {
  using nlohmann::json;
  Transcript out;
  std::string whole_text;
  try {
    const json doc = json::parse(body);
    // find on an array gives end(), so without this test a reply of [] would pass as a chunk
    // without speech.
    if (!doc.is_object()) return std::unexpected(permanent(kFormatError));
    if (auto text = doc.find("text"); text != doc.end()) {
      if (!text->is_string()) return std::unexpected(permanent(kFormatError));
      whole_text = text->get<std::string>();
    }
    auto segments = doc.find("segments");
    // A missing "segments" is accepted, but one that is present and null is refused.
    if (segments != doc.end() && !segments->is_array()) return std::unexpected(permanent(kFormatError));
    // Every segment is checked before any is used: one malformed segment spoils the reply.
    struct Segment {
      double start;
      double end;
      std::string text;
      std::optional<std::string> speaker;
    };
    std::vector<Segment> parsed;
    if (segments != doc.end()) {
      for (const json& s : *segments) {
        if (!s.is_object()) return std::unexpected(permanent(kFormatError));
        auto start = s.find("start");
        auto end = s.find("end");
        auto text = s.find("text");
        auto speaker = s.find("speaker");
        if (start == s.end() || !start->is_number() || end == s.end() || !end->is_number() || text == s.end() ||
            !text->is_string())
          return std::unexpected(permanent(kFormatError));
        std::optional<std::string> who;
        // A missing or null speaker leaves who empty and later becomes the fallback name; an empty
        // string is kept as it is.
        if (speaker != s.end() && !speaker->is_null()) {
          if (!speaker->is_string()) return std::unexpected(permanent(kFormatError));
          who = speaker->get<std::string>();
        }
        parsed.push_back({start->get<double>(), end->get<double>(), text->get<std::string>(), std::move(who)});
      }
    }
    for (auto& s : parsed) {
      std::string text(domain::text::trim(s.text));
      if (text.empty()) continue;
      const double start = s.start < 0 ? 0.0 : s.start;
      // Keeps the end from falling before the start: 2.0 to 1.5 becomes 2.0 to 2.0, and -0.5 to
      // -0.2 becomes 0 to 0. Rounding and saturation keep that order.
      double end = std::max(s.end, s.start);
      if (end < 0) end = 0.0;
      out.push_back(Heard{s.speaker ? std::move(*s.speaker) : std::string(kFallbackSpeaker), std::move(text),
                          placed(offset_ms, start), placed(offset_ms, end)});
    }
  } catch (const json::exception&) {
    return std::unexpected(permanent(kFormatError));
  }
  // Reached with no segments or only blank ones. The whole text carries no times, so its piece has
  // zero length at the offset; if it is blank too, the empty transcript is a success.
  if (out.empty()) {
    std::string text(domain::text::trim(whole_text));
    if (!text.empty()) out.push_back(Heard{std::string(kFallbackSpeaker), std::move(text), offset_ms, offset_ms});
  }
  return out;
}

ProviderResult<Transcript> OpenAiSpeech::transcribe(const Clip& clip) const {
  if (!api_key || api_key->empty())
    return std::unexpected(permanent("Falta TALLYROOM_OPENAI_API_KEY para transcrever."));
  if (!usable_part_type(clip.content_type)) return std::unexpected(permanent("Não foi possível montar o áudio."));

  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string_view language = clip.language;
  // "pt-BR" is sent as "pt"; without a hyphen find gives npos and the whole tag stays.
  language = language.substr(0, language.find('-'));

  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/audio/transcriptions", base);
  request.headers = {{"Authorization", fmt::format("Bearer {}", *api_key)}};
  // The audio is copied into the request. A clip with seq 7 and type audio/mp4 is named
  // "chunk-7.m4a".
  request.form = {
      FormPart{"file", std::string(clip.audio.begin(), clip.audio.end()),
               fmt::format("chunk-{}.{}", clip.seq, file_extension(clip.content_type)), clip.content_type},
      FormPart{"model", model, std::nullopt, std::nullopt},
      FormPart{"response_format", "verbose_json", std::nullopt, std::nullopt},
      FormPart{"language", std::string(language), std::nullopt, std::nullopt},
  };
  request.timeout = timeout;
  request.read_limit = kReadLimit;

  auto response = client.send(request);
  if (!response) return std::unexpected(normalize_http(response.error()));
  // Judged before the body is read, so an error reply is never parsed as a transcript.
  if (response->status < 200 || response->status > 299) return std::unexpected(refused(response->status));
  auto body = TRY(read_limited(std::move(*response), kReadLimit));
  return decode_verbose(body, clip.offset_ms);
}

void FakeSpeech::push(FakeOutcome outcome) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(outcome));
}

// Leaves out untouched when it returns false, which sets an empty queue apart from a queued answer
// with no segments.
bool FakeSpeech::take(FakeOutcome& out) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return false;
  out = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

ProviderResult<Transcript> FakeSpeech::transcribe(const Clip& clip) {
  FakeOutcome queued;
  if (take(queued)) {
    if (auto* segments = std::get_if<FakeOutcome::Segments>(&queued.value)) return std::move(segments->heard);
    if (std::holds_alternative<FakeOutcome::Timeout>(queued.value))
      return std::unexpected(ProviderError{"O provedor estourou o tempo.", std::nullopt, ProviderErrorKind::Timeout});
    // Only Status is left here; a further alternative in FakeOutcome needs its own branch above,
    // or std::get throws.
    return std::unexpected(refused(std::get<FakeOutcome::Status>(queued.value).status));
  }
  Transcript out;
  // The remainder of a negative number is negative and would pick the default pair, so seq is
  // raised to 0 first; seq 4 gives pair 1.
  const auto lines = script_pair(std::max<std::int64_t>(clip.seq, 0) % 3);
  for (std::int64_t i = 0; i < 2; ++i) {
    // With an offset of 60000 the lines span 60000 to 65500 and 66000 to 71500.
    const std::int64_t start = saturating_add(clip.offset_ms, 6000 * i);
    out.push_back(Heard{std::string(lines[i].speaker), lines[i].text, start, saturating_add(start, 5500)});
  }
  return out;
}

ProviderResult<Transcript> transcribe(const Speech& speech, const Clip& clip) {
  if (const auto* openai = std::get_if<OpenAiSpeech>(&speech)) return openai->transcribe(clip);
  // Requires a non-null pointer when the fake is the one configured.
  return std::get<std::shared_ptr<FakeSpeech>>(speech)->transcribe(clip);
}

}  // namespace providers::speech
