// The language-model provider: an OpenAI-compatible chat-completions API in JSON mode, or the
// offline fake. Both take a SummaryRequest and answer with the model's Draft, which is not
// trusted: domain::summary::accept makes it safe before anything is stored.
#pragma once

#include <cctz/civil_time.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/summary.hpp"
#include "outbound/http.hpp"
#include "outbound/provider_error.hpp"
#include "providers/outbound_names.hpp"

namespace providers::llm {

using domain::summary::Draft;
using domain::summary::DraftAction;
using domain::summary::DraftItem;
using domain::summary::DraftSection;
using domain::summary::SegmentRef;

// What the language model may see of a meeting.
struct SummaryRequest {
  std::string title;
  std::string agenda;
  cctz::civil_day meeting_date;        // the meeting's local date
  std::vector<std::string> attendees;  // names, in name order
  std::vector<std::string> section_headings;
  std::optional<std::string> only_heading;  // set when one section is written again
  std::string rough_notes;
  std::vector<SegmentRef> transcript;  // in transcript order; only the first kSentSegments are sent
};

// The system prompt of every summary request.
inline constexpr std::string_view kSystemPrompt =
    "You write meeting notes for the meeting owner. Use only the transcript segments and rough notes provided. "
    "Never invent attendees, decisions, owners, or dates. Every decision and action item must cite the ids of the "
    "transcript segments that support it. If nothing was decided, return an empty decisions list. An assignee must "
    "be one of the attendee names exactly, or null. due_date is YYYY-MM-DD only when a date was said, else null. "
    "Write in the language of the transcript. Reply with JSON: "
    "{\"sections\":[{\"heading\":str,\"body\":str,\"segment_ids\":[str]}],\"decisions\":[{\"text\":str,"
    "\"segment_ids\":[str]}],\"action_items\":[{\"text\":str,\"assignee\":str|null,\"due_date\":str|null,"
    "\"segment_ids\":[str]}]}";

// The most transcript segments sent to the model.
inline constexpr std::size_t kSentSegments = 1500;
// The largest answer body read from the chat API.
inline constexpr std::size_t kReadLimit = 2000000;

// The configured OpenAI-compatible chat API.
struct OpenAiLlm {
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;
  std::chrono::milliseconds timeout{45000};
  HttpClient client;

  // POSTs the chat body to "{base}/chat/completions" and decodes the draft from the first
  // choice. Permanent errors for a missing key (nothing sent), a body that is not a completion,
  // no choice, and content that is not the draft; the status kind for an answer outside 2xx;
  // transport failures through normalize_http. Blocks until the answer is in.
  ProviderResult<Draft> summarize(const SummaryRequest& request) const;
};

// The offline summariser: derives its draft from the request alone and keeps no state.
class FakeLlm {
 public:
  // derive(request). Never fails.
  ProviderResult<Draft> summarize(const SummaryRequest& request) const;
  // Sections from the transcript lines dealt round-robin over the headings (all lines under the
  // one heading, prefixed "Em resumo: ", when regenerating), or from the rough notes without a
  // transcript; decisions and action items from fixed words of each line.
  static Draft derive(const SummaryRequest& request);
};

// The configured provider. A type of its own rather than a name for the variant, so that a header
// that only holds one (app/app.hpp) declares it without including this one.
struct Llm : std::variant<OpenAiLlm, std::shared_ptr<FakeLlm>> {
  using variant::variant;
};

// The configured provider's draft for the request.
ProviderResult<Draft> summarize(const Llm& llm, const SummaryRequest& request);

// The exact JSON body of the chat request: keys in byte order, compact, the system prompt, the
// compact user JSON of the request as the user message, JSON mode and temperature 0.2.
std::string chat_body(std::string_view model, const SummaryRequest& request);

// The part of a text that most likely is its JSON object: from the first "{" through the last
// "}" when both exist in that order; otherwise the whole text.
std::string_view json_object(std::string_view text);

// The draft of a model's message content (cut with json_object, white space only after it);
// Permanent "O resumo não veio no formato combinado." for anything else.
ProviderResult<Draft> decode_draft(std::string_view content);

// The content of the first choice of a chat-completions answer body, decoded as the draft.
ProviderResult<Draft> decode_completion(std::string_view body);

}  // namespace providers::llm
