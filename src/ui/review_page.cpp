/*
 * Draws the page on which a draft is checked before it is published, in two columns: the note with
 * its forms, and the transcript beside it. The meeting's status steers it: in review the parts
 * become editors with forms to add and publish, while in other statuses the same parts are plain
 * text, under a status panel when there is something to report. Links run back from the transcript
 * to the note through element ids. A refused form comes back through one refill, which each form
 * claims by its address. Nothing is saved here.
 */
#include "ui/review_page.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "core/auth.hpp"
#include "core/meeting.hpp"
#include "domain/text.hpp"
#include "notes/review.hpp"
#include "recording/capture.hpp"
#include "ui/frame.hpp"

using core::MeetingStatus;

namespace ui {

namespace {

using html::trusted;

// The worker's words on a retry or a failure end by saying that the notes are saved; the panel
// says so itself, once.
constexpr std::string_view kNotesSaved = " Suas notas estão salvas.";

// A panel for each of three statuses; in the others it returns empty HTML. The stored detail is
// cleared of its closing sentence first, because the cases below print and compare what is left of
// it.
Html status_panel(const review::ReviewPage& p, std::string_view id, std::string_view csrf) {
  const core::Meeting& m = p.meeting;
  std::string detail = m.status_detail.value_or("");
  // The constant begins with a space, so “A rede caiu. Suas notas estão salvas.” becomes “A rede
  // caiu.” with no blank at the end.
  if (detail.ends_with(kNotesSaved)) detail.resize(detail.size() - kNotesSaved.size());
  switch (m.status) {
    // Two kinds of count: while audio is still arriving, only the chunks received, since the total
    // is itself still growing; afterwards progress such as “3 de 10 trechos transcritos.” The same
    // constant that chooses between them goes into data-arriving, so the script can make the same
    // choice when it rewrites the counts.
    case MeetingStatus::Processing: {
      // While audio recorded elsewhere still arrives, what has arrived; then the transcription's
      // progress (the page's script writes the counts again as they change).
      const std::string counts =
          detail == capture::kAudioArriving
              ? counted(p.chunks_total, "trecho recebido até agora.", "trechos recebidos até agora.")
              : fmt::format("{} de {} trechos transcritos.", p.chunks_transcribed, p.chunks_total);
      // The words and the counts change as the work goes on: the page's script speaks a change of
      // the words once, and never the counts, so the live region leaves them to it.
      return html::format(
          R"(<div class="panel progress" role="status" data-poll="/meetings/{}/status.json" data-status="processing" )"
          R"(data-arriving="{}"><p><span class="spinner" aria-hidden="true"></span> <strong>Preparando o rascunho.</strong> )"
          R"(<span data-detail aria-live="off">{}</span></p>)"
          R"(<p class="hint"><span data-counts aria-live="off">{}</span> Pode sair desta página; suas notas estão salvas.</p>)"
          R"(</div>)",
          id, capture::kAudioArriving, detail, counts);
    }
    // Two ways out, each a form of its own with its own token: try the transcription again, or go
    // on with the notes alone. A missing detail, or one that held nothing but the sentence cut
    // above, is replaced by “A transcrição falhou.”
    case MeetingStatus::Failed:
      return html::format(
          R"(<div class="panel err-panel" role="alert"><p><strong>Algo parou no meio.</strong> {}</p>)"
          R"(<p class="hint">{} de {} trechos já estão transcritos e não serão refeitos. Suas notas estão intactas.</p>)"
          R"(<div class="row"><form method="post" action="/meetings/{}/retry" class="inline">{})"
          R"(<button class="btn primary" type="submit">Tentar de novo</button></form>)"
          R"(<form method="post" action="/meetings/{}/keep-notes" class="inline">{})"
          R"(<button class="btn ghost" type="submit">Seguir só com as notas</button></form></div></div>)",
          detail.empty() ? std::string("A transcrição falhou.") : detail, p.chunks_transcribed, p.chunks_total, id,
          csrf_field(csrf), id, csrf_field(csrf));
    case MeetingStatus::Review: {
      Html hint;
      if (m.status_detail) hint = html::format(R"(<p class="hint">{}</p>)", detail);
      // Where the transcript stands depends on the width: beside the note on a wide screen, under
      // it on a narrow one; the style sheet shows the sentence of the layout drawn.
      return html::format(
          R"(<div class="panel draft-note" role="note"><p><span aria-hidden="true">✎</span> <strong>Rascunho.</strong> )"
          R"(Nada aqui vale como nota até você publicar. )"
          R"(<span class="beside-only">Confira cada parte com a transcrição ao lado.</span>)"
          R"(<span class="below-only">Confira cada parte com a transcrição, abaixo da nota: cada “Fonte” leva ao )"
          R"(trecho, que tem um link de volta.</span></p>{}</div>)",
          hint);
    }
    default: return {};
  }
}

Html speakers_panel(const review::ReviewPage& p, std::string_view id, std::string_view csrf) {
  // One row for each label, not for each segment. unique only drops equal neighbours, so the sort
  // has to come first: B, A, B becomes A, B, B and then A, B.
  std::vector<std::string> labels;
  for (const auto& s : p.segments) labels.push_back(s.speaker_label);
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  Html out = trusted(R"(<details class="speakers" open><summary>Corrigir falantes</summary>)");
  for (const auto& label : labels) {
    // The name comes from the first segment with this label, even when that segment has none and a
    // later one does: the loop stops there and the field stays blank.
    std::string_view name;
    for (const auto& s : p.segments) {
      if (s.speaker_label != label) continue;
      if (s.speaker_name) name = *s.speaker_name;
      break;
    }
    out += html::format(
        "<form method=\"post\" action=\"/meetings/{}/speakers\" class=\"speaker-row\">{}"
        "<input type=\"hidden\" name=\"label\" value=\"{}\">\n"
        "<label>{} é<input name=\"name\" value=\"{}\" maxlength=\"120\" list=\"people\" placeholder=\"nome\"></label>"
        "<button class=\"btn small\" type=\"submit\">Aplicar</button></form>",
        id, csrf_field(csrf), label, label, name);
  }
  // The name fields take their suggestions from this list through its id: those above and those in
  // each segment's own form. Both kinds are drawn only on an editable page, as this panel is.
  out += trusted(R"(<datalist id="people">)");
  for (const auto& a : p.attendees) out += html::format(R"(<option value="{}">)", a.name);
  out += trusted("</datalist></details>");
  return out;
}

// While the recording is processed, what is not there yet is on its way: each panel says what it
// will hold, and when.
constexpr std::string_view kOnItsWay = R"(<p class="empty">A transcrição aparece aqui quando ficar pronta.</p>)";
constexpr std::string_view kDecisionsOnTheirWay =
    R"(<p class="empty">As decisões aparecem aqui quando o resumo ficar pronto.</p>)";
constexpr std::string_view kTasksOnTheirWay =
    R"(<p class="empty">As tarefas aparecem aqui quando o resumo ficar pronto.</p>)";

// The way back from a transcript passage to a part of the note whose "Fonte" leads to it.
struct WayBack {
  // The id of an element in the note, without the “#”; if it does not match one exactly, the link
  // goes nowhere.
  std::string anchor;
  std::string words;
};

// The ways back of each cited passage, by segment id, in the note's order. Only the editor has
// source links.
std::map<std::string, std::vector<WayBack>, std::less<>> ways_back(const review::ReviewPage& p) {
  // The key is the segment that source_target returns, so a part that cites several passages gets
  // one way back, under that passage alone; a part without a target gets none. Sections come
  // first, then decisions, then tasks. A passage that is the target of a section “Preço” and of a
  // decision collects “Voltar à seção “Preço”” and “Voltar à decisão”, in that order.
  std::map<std::string, std::vector<WayBack>, std::less<>> out;
  for (const review::Section& s : p.summary)
    if (auto target = source_target(s.source_start_ms, s.source_end_ms, s.source_segment_ids))
      out[std::string(*target)].push_back({"sec-" + s.id, s.heading.empty()
                                                              ? std::string("Voltar à seção")
                                                              : fmt::format("Voltar à seção “{}”", s.heading)});
  for (const review::Section& d : p.decisions)
    if (auto target = source_target(d.source_start_ms, d.source_end_ms, d.source_segment_ids))
      out[std::string(*target)].push_back({"sec-" + d.id, "Voltar à decisão"});
  for (const review::ActionItem& a : p.actions)
    if (auto target = source_target(a.source_start_ms, a.source_end_ms, a.source_segment_ids))
      out[std::string(*target)].push_back({action_anchor(a.id), "Voltar à tarefa"});
  return out;
}

// The links back from a passage, shown once a "Fonte" has led to it (the style sheet shows them
// on the targeted passage only).
Html way_back_links(const std::vector<WayBack>* ways) {
  if (!ways) return {};
  Html links;
  for (const WayBack& w : *ways)
    links += html::format(R"({}<a href="#{}"><span aria-hidden="true">↑</span> {}</a>)", links.empty() ? "" : " ",
                          w.anchor, w.words);
  return html::format(R"(<p class="cited">{}</p>)", links);
}

Html transcript(const review::ReviewPage& p, std::string_view id, std::string_view csrf, bool editable) {
  // An empty transcript ends here, before the speaker forms, which would have nothing to correct.
  // Only the sentence differs: still to come while processing, otherwise the note goes on without
  // one.
  if (p.segments.empty())
    return p.meeting.status == MeetingStatus::Processing
               ? trusted(kOnItsWay)
               : trusted(R"(<p class="empty">Sem transcrição. A nota segue com o que você escreveu.</p>)");
  Html out = editable ? speakers_panel(p, id, csrf) : Html();
  // Read-only pages have no source links, so their map stays empty and the lookup for each segment
  // finds nothing.
  const auto back = editable ? ways_back(p) : std::map<std::string, std::vector<WayBack>, std::less<>>();
  out += trusted(R"(<ol class="transcript">)");
  for (const auto& s : p.segments) {
    const std::string& shown = s.speaker_name ? *s.speaker_name : s.speaker_label;
    Html fix;
    // Both forms address this one segment by its id, while the panel on top sends a label. The
    // field starts with the name shown, which is the label itself when the segment has no speaker
    // name.
    if (editable) {
      fix = html::format(
          "<details class=\"seg-fix\"><summary>Corrigir</summary>"
          "<form method=\"post\" action=\"/meetings/{}/segments/{}/speaker\" class=\"inline\">{}"
          "<label><span class=\"sr-only\">Falante deste trecho</span>"
          "<input name=\"name\" value=\"{}\" maxlength=\"120\" list=\"people\"></label>"
          "<button class=\"btn small\" type=\"submit\">Trocar falante</button></form>\n"
          "<form method=\"post\" action=\"/meetings/{}/segments/{}/delete\" class=\"inline\">{}"
          "<button class=\"btn small ghost danger\" type=\"submit\">Apagar este trecho</button>"
          "<span class=\"hint\">Some da transcrição para sempre; o resumo é refeito sem ele.</span></form></details>",
          id, s.id, csrf_field(csrf), shown, id, s.id, csrf_field(csrf));
    }
    // highlight escapes the text itself.
    out += html::format(
        R"(<li id="seg-{}" class="seg"><span class="seg-time">{}</span> <strong class="seg-speaker">{}</strong><p>{}</p>{}{}</li>)",
        s.id, clock_text(s.start_ms), shown, trusted(domain::text::highlight(s.text, {})),
        way_back_links(back.contains(s.id) ? &back.at(s.id) : nullptr), fix);
  }
  out += trusted("</ol>");
  return out;
}

// The add form of a section or decision drawn again with what was typed, when it is the refused one.
const Refill* added(const Refill* refill, std::string_view id, std::string_view kind) {
  // Adding a section and adding a decision post to the same address, so the address alone would
  // refill both forms. The hidden kind tells them apart: a refused decision leaves the section
  // form as on a first visit.
  const Refill* again = refill_for(refill, fmt::format("/meetings/{}/sections", id));
  return again && again->value("kind") == kind ? again : nullptr;
}

}  // namespace

std::string review(const core::Session& session, const capture::LiveBanner* banner, const review::ReviewPage& page,
                   domain::time::Instant now, std::optional<std::string_view> ok, std::optional<std::string_view> error,
                   const Refill* refill) {
  const core::Meeting& m = page.meeting;
  const std::string& id = m.id;
  const std::string_view csrf = session.csrf;
  // Decides between editors and plain text in the parts below, apart from the rough notes and the
  // delete link, which do not depend on it.
  const bool editable = m.status == MeetingStatus::Review;
  const bool regenerating = page.regenerating.any;

  std::optional<std::string_view> template_name;
  if (page.template_name) template_name = *page.template_name;
  Html body = meeting_head(m, template_name, session.timezone);
  body += trusted("\n");
  body += status_panel(page, id, csrf);
  // The hidden element gives the script its address to poll; the sentence below it carries the id
  // that the publish button refers to. The button needs the same condition, or its reference would
  // point at nothing.
  if (editable && regenerating)
    body += html::format(
        R"(<div hidden data-poll="/meetings/{}/status.json" data-status="review" data-regen="1"></div>)"
        R"(<p class="hint" id="regen-wait" role="status">Uma seção está sendo regenerada. A página atualiza sozinha.</p>)",
        id);
  body += trusted("\n");
  // The two targets are ids set further down, on the note column and on the transcript's heading;
  // change them together.
  body += html::format(
      R"(<nav class="tabs" aria-label="Seções da revisão"><a href="#note">Nota</a><a href="#transcript-h">Transcrição ({})</a></nav>)",
      page.segments.size());

  // The note column.
  body += trusted(R"(<div class="review-grid"><section class="review-note" id="note" aria-labelledby="note-h">)"
                  R"(<h2 id="note-h" class="sr-only">Nota</h2>)");

  body += trusted(R"(<section class="panel" aria-labelledby="sum-h"><h2 id="sum-h">Resumo</h2>)");
  // While processing, neither sentence fits and the part stays empty: the status panel already
  // says that the draft is being made.
  if (page.summary.empty()) {
    // Only the review page has the form below.
    if (m.status == MeetingStatus::Failed) body += trusted(R"(<p class="empty">Sem resumo gerado.</p>)");
    else if (editable) body += trusted(R"(<p class="empty">Sem resumo gerado. Escreva uma seção abaixo.</p>)");
  } else {
    for (const review::Section& s : page.summary) {
      if (editable) body += section_editor(session, m.id, s, page.regenerating.has(s.id), refill);
      else body += html::format("<article><h3>{}</h3><p>{}</p></article>", s.heading, s.body);
    }
  }
  if (editable) {
    // Null unless this very form was refused; then it is drawn again with the typed text and the
    // reason beside the field.
    const Refill* again = added(refill, id, "summary");
    body += html::format(
        R"(<details class="add"{}><summary>Adicionar seção</summary><form method="post" action="/meetings/{}/sections" class="stack">{})"
        R"(<input type="hidden" name="kind" value="summary"><label>Título<input name="heading" maxlength="120"{}></label>{})"
        R"(<label>Texto<textarea name="body" rows="3" maxlength="8000" required{}>{}</textarea></label>{})"
        R"(<button class="btn small" type="submit">Adicionar</button></form></details>)",
        opened(again), id, csrf_field(csrf), refilled(again, "heading"), reason(again, "heading"),
        marked(again, "body", true), again ? again->value("body") : std::string(), reason(again, "body", true));
  }
  body += trusted("</section>");

  body += trusted(R"(<section class="panel" aria-labelledby="dec-h"><h2 id="dec-h">Decisões</h2>)");
  if (page.decisions.empty()) {
    // Nothing found is said only outside processing; during it the sentence says that decisions
    // are still to come.
    body += m.status == MeetingStatus::Processing
                ? trusted(kDecisionsOnTheirWay)
                : trusted(R"(<p class="empty">Nenhuma decisão encontrada na transcrição.</p>)");
  } else if (editable) {
    for (const review::Section& d : page.decisions) body += section_editor(session, m.id, d, false, refill);
  } else {
    body += trusted("<ul>");
    for (const review::Section& d : page.decisions) body += html::format("<li>{}</li>", d.body);
    body += trusted("</ul>");
  }
  if (editable) {
    const Refill* again = added(refill, id, "decision");
    body += html::format(
        R"(<details class="add"{}><summary>Adicionar decisão</summary><form method="post" action="/meetings/{}/sections" class="stack">{})"
        R"(<input type="hidden" name="kind" value="decision">)"
        R"(<label>Decisão<textarea name="body" rows="2" maxlength="8000" required{}>{}</textarea></label>{})"
        R"(<button class="btn small" type="submit">Adicionar</button></form></details>)",
        opened(again), id, csrf_field(csrf), marked(again, "body", true), again ? again->value("body") : std::string(),
        reason(again, "body", true));
  }
  body += trusted("</section>");

  body += trusted(R"(<section class="panel" aria-labelledby="act-h"><h2 id="act-h">Próximos passos</h2>)");
  // Made before it is placed, because an empty result calls for a sentence in place of a list.
  Html listed = action_items(session, m.id, m.timezone, page.actions, page.attendees, editable, now, refill);
  if (listed.empty())
    body += m.status == MeetingStatus::Processing ? trusted(kTasksOnTheirWay)
                                                  : trusted(R"(<p class="empty">Nenhuma tarefa encontrada.</p>)");
  else body += html::format(R"(<ul class="plain">{}</ul>)", listed);
  if (editable) {
    const Refill* again = refill_for(refill, fmt::format("/meetings/{}/actions", id));
    body += html::format(
        R"(<details class="add"{}><summary>Adicionar tarefa</summary><form method="post" action="/meetings/{}/actions" class="action-form">{})"
        R"(<label class="grow">Tarefa<input name="body" required maxlength="500"{}></label>{}{})"
        R"(<label>Prazo<input type="date" name="due"{}></label>{})"
        R"(<button class="btn small" type="submit">Adicionar</button></form></details>)",
        opened(again), id, csrf_field(csrf), refilled(again, "body", true), reason(again, "body", true),
        select("assignee_id", "Responsável", page.attendees, again ? again->choice("assignee_id") : std::nullopt,
               "Sem responsável", again),
        refilled(again, "due"), reason(again, "due"));
  }
  body += trusted("</section>");

  if (editable) {
    // The folder offered starts as the stored one. After a refused publication the choice from
    // that form replaces it, an absent one included, so that the reader finds the form as it was
    // left: stored A and posted B shows B.
    std::optional<std::string_view> current;
    if (m.folder_id) current = *m.folder_id;
    const Refill* again = refill_for(refill, fmt::format("/meetings/{}/publish", id));
    if (again) current = again->choice("folder_id");
    body += html::format(
        R"(<section class="panel publish" aria-labelledby="pub-h"><h2 id="pub-h">Publicar</h2>)"
        R"(<p class="hint">Publicar fixa esta versão numa pasta privada. Só você vê suas pastas.</p>)"
        R"(<form method="post" action="/meetings/{}/publish" class="stack">{}{})"
        R"(<label>Ou crie uma pasta<input name="new_folder" maxlength="60" placeholder="Ex.: Investidores"{}></label>{})"
        R"(<button class="btn primary" type="submit"{}>Publicar nota</button></form></section>)",
        id, csrf_field(csrf), select("folder_id", "Pasta", page.folders, current, "Escolha uma pasta", again),
        refilled(again, "new_folder", true), reason(again, "new_folder", true),
        regenerating ? trusted(R"( aria-describedby="regen-wait")") : Html());
  }
  // Stands outside the editable blocks, so the rough notes are drawn whatever the status.
  body += notes_panel(csrf, m.id, page.revision, page.rough_notes, std::nullopt, refill);
  // Also closes the note column; the transcript that follows is its sibling in the grid, and would
  // fall inside it otherwise.
  body += html::format(R"(<p class="danger-zone"><a href="/meetings/{}/delete">Apagar esta reunião…</a></p></section>)",
                       id);

  // The transcript column.
  body += trusted(
      R"(<section class="review-transcript panel" aria-labelledby="transcript-h"><h2 id="transcript-h">Transcrição</h2>)");
  body += transcript(page, id, csrf, editable);
  body += trusted("</section></div>");

  PageFrame frame = signed_in("Revisar: " + m.title, session, banner, ok, error);
  frame.address = "/meetings/" + m.id;
  // Set while something is on its way, the whole draft or a single section. A failed meeting or a
  // review with nothing regenerating leaves it at its default, since no result is awaited there.
  if (m.status == MeetingStatus::Processing || regenerating) frame.refresh = 4;
  return layout(frame, body);
}

}  // namespace ui
