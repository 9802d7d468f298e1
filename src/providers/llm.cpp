/*
 * Turns a summary request into a draft, either by asking a chat completion service or by deriving
 * one locally from the request's own text. On the remote path the request is written as JSON
 * inside a chat message and posted; the answer's status is checked, then its body, and the text of
 * the first choice is decoded as a second JSON document. Decoding ignores members it does not know
 * and leaves absent ones at their defaults, but one value of a wrong type fails the whole draft.
 * Failures come back as provider errors with a fixed message, except those of the transport, which
 * go through `normalize_http`.
 */
#include "providers/llm.hpp"

#include <algorithm>
#include <utility>

#include "base/json.hpp"

#include "domain/summary.hpp"
#include "domain/text.hpp"
#include "domain/time.hpp"

namespace providers::llm {

namespace {

using nlohmann::json;

constexpr std::string_view kRefused = "O provedor de resumo recusou a chamada.";
constexpr std::string_view kUnexpected = "O provedor de resumo devolveu um formato inesperado.";
constexpr std::string_view kNoText = "O provedor de resumo não devolveu texto.";
constexpr std::string_view kBadDraft = "O resumo não veio no formato combinado.";
constexpr std::string_view kNoKey = "Falta TALLYROOM_OPENAI_API_KEY para resumir.";

constexpr std::size_t kFakeNotesChars = 800;

// Carries no HTTP status: it serves failures found here, a missing key or an answer that does not
// decode, while a refused call keeps its status.
ProviderError permanent(std::string_view message) {
  return ProviderError{std::string(message), std::nullopt, ProviderErrorKind::Permanent};
}

// Compact JSON text; a text that is not UTF-8 is written with U+FFFD rather than refused.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A member that may be absent. Present with another type than the decoder accepts: false.
const json* member(const json& object, std::string_view key) {
  // The pointer looks into `object` and holds only while that value lives unchanged. A JSON null
  // is not absence: it comes back as a pointer to a null value, which each caller must accept or
  // refuse.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Absent leaves `out` as it was, so a section without a heading gets an empty one; null is not a
// string and fails.
bool read_text(const json& object, std::string_view key, std::string& out) {
  const json* v = member(object, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Unlike `read_text`, null counts as absent here, so an action may say outright that it has no
// assignee or due date.
bool read_optional_text(const json& object, std::string_view key, std::optional<std::string>& out) {
  const json* v = member(object, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// Ids keep their order and repeats, and are not compared with the transcript. On failure `out` may
// be part filled: ["a", 3] leaves "a" in it, so the caller must drop it.
bool read_ids(const json& object, std::vector<std::string>& out) {
  const json* v = member(object, "segment_ids");
  if (!v) return true;
  if (!v->is_array()) return false;
  for (const auto& id : *v) {
    if (!id.is_string()) return false;
    out.push_back(id.get<std::string>());
  }
  return true;
}

// Calls read(element) for each element of the array member; an absent member is an empty list.
template <class F>
bool read_list(const json& object, std::string_view key, F&& read) {
  const json* v = member(object, key);
  if (!v) return true;
  if (!v->is_array()) return false;
  for (const auto& element : *v)
    if (!element.is_object() || !read(element)) return false;
  return true;
}

// The first list that fails stops the others, and the part-built draft is dropped. An empty object
// passes and gives an empty draft.
std::optional<Draft> draft_of(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  Draft draft;
  bool ok = read_list(doc, "sections",
                      [&](const json& e) {
                        DraftSection s;
                        if (!read_text(e, "heading", s.heading) || !read_text(e, "body", s.body) ||
                            !read_ids(e, s.segment_ids))
                          return false;
                        draft.sections.push_back(std::move(s));
                        return true;
                      }) &&
            read_list(doc, "decisions",
                      [&](const json& e) {
                        DraftItem d;
                        if (!read_text(e, "text", d.text) || !read_ids(e, d.segment_ids)) return false;
                        draft.decisions.push_back(std::move(d));
                        return true;
                      }) &&
            read_list(doc, "action_items", [&](const json& e) {
              DraftAction a;
              if (!read_text(e, "text", a.text) || !read_optional_text(e, "assignee", a.assignee) ||
                  !read_optional_text(e, "due_date", a.due_date) || !read_ids(e, a.segment_ids))
                return false;
              draft.action_items.push_back(std::move(a));
              return true;
            });
  if (!ok) return std::nullopt;
  return draft;
}

cctz::weekday cctz_weekday(domain::time::Weekday day) {
  switch (day) {
    case domain::time::Weekday::Monday: return cctz::weekday::monday;
    case domain::time::Weekday::Tuesday: return cctz::weekday::tuesday;
    case domain::time::Weekday::Wednesday: return cctz::weekday::wednesday;
    case domain::time::Weekday::Thursday: return cctz::weekday::thursday;
    case domain::time::Weekday::Friday: return cctz::weekday::friday;
    case domain::time::Weekday::Saturday: return cctz::weekday::saturday;
    case domain::time::Weekday::Sunday: return cctz::weekday::sunday;
  }
  // Reached only by a value outside the enumeration, since each named day returns above.
  return cctz::weekday::monday;
}

// The first word of a name, split at white space; empty when the name has none.
std::string first_word(std::string_view name) {
  // With a single word `find` gives npos, and `substr` then keeps the whole text.
  std::string one_line = domain::text::line(name);
  return one_line.substr(0, one_line.find(' '));
}

}  // namespace

// Cuts from the first "{" to the last "}", dropping any prose around the object: in `Ok: {"a":1}.`
// they stand at 4 and 10, so 7 characters are kept. Without such a pair the text goes back whole,
// for the parser to judge. The result is a view into `text`.
std::string_view json_object(std::string_view text) {
  std::size_t open = text.find('{');
  std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) return text;
  return text.substr(open, close - open + 1);
}

ProviderResult<Draft> decode_draft(std::string_view content) {
  // With false as its third argument the parser returns a discarded value instead of throwing, so
  // bad JSON becomes an ordinary provider error.
  json doc = json::parse(json_object(content), nullptr, false);
  if (doc.is_discarded()) return std::unexpected(permanent(kBadDraft));
  auto draft = draft_of(doc);
  if (!draft) return std::unexpected(permanent(kBadDraft));
  return std::move(*draft);
}

ProviderResult<Draft> decode_completion(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected(permanent(kUnexpected));
  const json* choices = member(doc, "choices");
  if (!choices || !choices->is_array()) return std::unexpected(permanent(kUnexpected));
  // Each choice is checked although only the first is used, so a malformed later one also fails
  // the answer.
  for (const auto& choice : *choices) {
    if (!choice.is_object()) return std::unexpected(permanent(kUnexpected));
    const json* message = member(choice, "message");
    if (!message || !message->is_object()) return std::unexpected(permanent(kUnexpected));
    const json* content = member(*message, "content");
    if (!content || !content->is_string()) return std::unexpected(permanent(kUnexpected));
  }
  // An empty list passes the loop untouched; it must be caught before element 0 is read.
  if (choices->empty()) return std::unexpected(permanent(kNoText));
  // The const lookups need these members to exist, which the loop has established. The text is
  // borrowed from `doc`, which outlives the call.
  return decode_draft((*choices)[0]["message"]["content"].get_ref<const std::string&>());
}

std::string chat_body(std::string_view model, const SummaryRequest& request) {
  // Plain json objects keep their keys in byte order, which is the order the body is written in.
  json transcript = json::array();
  // A longer transcript loses its end: the first `kSentSegments` lines are sent in order.
  const std::size_t sent = std::min(request.transcript.size(), kSentSegments);
  for (std::size_t i = 0; i < sent; ++i) {
    const auto& ref = request.transcript[i];
    transcript.push_back(json::object({{"id", ref.id}, {"speaker", ref.speaker}, {"text", ref.text}}));
  }
  json user = json::object();
  user["agenda"] = request.agenda;
  user["attendees"] = request.attendees;
  user["meeting_date"] = domain::summary::date_text(request.meeting_date);
  // The key is written even without a heading, as null, so the message has the same members in
  // both modes.
  user["only_heading"] = request.only_heading ? json(*request.only_heading) : json(nullptr);
  user["rough_notes"] = request.rough_notes;
  user["section_headings"] = request.section_headings;
  user["title"] = request.title;
  user["transcript"] = std::move(transcript);

  json messages = json::array();
  messages.push_back(json::object({{"content", kSystemPrompt}, {"role", "system"}}));
  // The user's content is itself JSON text, so it is serialised here and then escaped as a string
  // when the whole body is written.
  messages.push_back(json::object({{"content", compact(user)}, {"role", "user"}}));
  json body = json::object();
  body["messages"] = std::move(messages);
  body["model"] = model;
  body["response_format"] = json::object({{"type", "json_object"}});
  body["temperature"] = 0.2;
  return compact(body);
}

ProviderResult<Draft> OpenAiLlm::summarize(const SummaryRequest& request) const {
  // Checked before anything is built or sent; an empty key counts as none.
  if (!api_key || api_key->empty()) return std::unexpected(permanent(kNoKey));
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  HttpRequest http;
  http.method = "POST";
  http.url = base + "/chat/completions";
  http.headers = {{"Authorization", "Bearer " + *api_key}, {"Content-Type", "application/json"}};
  http.body = chat_body(model, request);
  http.timeout = timeout;
  http.read_limit = kReadLimit;

  auto answer = client.send(http);
  if (!answer) return std::unexpected(normalize_http(answer.error()));
  // Anything outside 200 to 299 is refused with its status before the body is read, so an error
  // page is not decoded as a completion.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(ProviderError{std::string(kRefused), answer->status, ProviderErrorKind::HttpStatus});
  std::string body = TRY(read_limited(std::move(*answer), kReadLimit));
  return decode_completion(body);
}

ProviderResult<Draft> FakeLlm::summarize(const SummaryRequest& request) const { return derive(request); }

Draft FakeLlm::derive(const SummaryRequest& request) {
  using domain::text::lower;
  const bool regenerating = request.only_heading.has_value();
  std::vector<std::string> headings;
  // Each branch aims at a non-empty list, which `headings.front()` and the modulo below depend on;
  // a requested heading replaces the configured ones.
  if (regenerating) headings = {*request.only_heading};
  else if (request.section_headings.empty()) headings = {"Resumo"};
  else headings = request.section_headings;

  Draft draft;
  const auto& lines = request.transcript;
  if (lines.empty()) {
    std::string notes = domain::text::first_chars(domain::text::trim(request.rough_notes), kFakeNotesChars);
    // Without a transcript the notes stand in, under the first heading and with no segment ids;
    // blank notes give no section.
    if (!notes.empty()) draft.sections.push_back(DraftSection{headings.front(), std::move(notes), {}});
  } else {
    for (std::size_t j = 0; j < headings.size(); ++j) {
      DraftSection section{headings[j], std::string(), {}};
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!regenerating && i % headings.size() != j) continue;
        if (!section.segment_ids.empty()) section.body += ' ';
        section.body += lines[i].text;
        section.segment_ids.push_back(lines[i].id);
      }
      // With more headings than lines the later ones receive nothing and are left out.
      if (section.segment_ids.empty()) continue;
      if (regenerating) section.body = "Em resumo: " + section.body;
      draft.sections.push_back(std::move(section));
    }
  }
  // Regenerating one section yields no decisions or actions.
  if (regenerating) return draft;

  // Kept at the same positions as the attendees, empty words included, because the loop below uses
  // one index for both.
  std::vector<std::string> first_words;
  for (const auto& name : request.attendees) first_words.push_back(first_word(name));

  for (const auto& line : lines) {
    // The added spaces let a word at either end of the line match a pattern with spaces around it:
    // "Vou enviar" is found by " vou ".
    const std::string test = " " + lower(line.text) + " ";
    auto has = [&](std::initializer_list<std::string_view> words) {
      return std::any_of(words.begin(), words.end(),
                         [&](std::string_view w) { return test.find(w) != std::string::npos; });
    };
    if (has({"decidimos", "combinado", "decided", "agreed"}))
      draft.decisions.push_back(DraftItem{line.text, {line.id}});
    // Skips only the action, so one line can be both a decision and an action.
    if (!has({" vai ", " vou ", " will "})) continue;

    DraftAction action{line.text, std::nullopt, std::nullopt, {line.id}};
    // The first attendee in request order whose first word stands in the line is taken, under the
    // full name as given.
    for (std::size_t k = 0; k < request.attendees.size(); ++k) {
      if (first_words[k].empty()) continue;
      if (test.find(" " + lower(first_words[k]) + " ") == std::string::npos) continue;
      action.assignee = request.attendees[k];
      break;
    }
    // `next_weekday` is strictly after the meeting date: a Monday named in a Monday meeting falls
    // seven days later.
    if (auto day = domain::time::weekday_in(line.text))
      action.due_date = domain::summary::date_text(cctz::next_weekday(request.meeting_date, cctz_weekday(*day)));
    draft.action_items.push_back(std::move(action));
  }
  return draft;
}

ProviderResult<Draft> summarize(const Llm& llm, const SummaryRequest& request) {
  return std::visit(
      [&](const auto& provider) -> ProviderResult<Draft> {
        // `OpenAiLlm` is held in the variant by value; any other alternative is called through
        // `->`, so it must be pointer-like.
        if constexpr (std::is_same_v<std::decay_t<decltype(provider)>, OpenAiLlm>) return provider.summarize(request);
        else return provider->summarize(request);
      },
      llm);
}

}  // namespace providers::llm
