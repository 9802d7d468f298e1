/*
 * Draws the page of a published note, and the form that confirms its deletion. Both read one
 * record of the meeting and change nothing: the actions are links and forms that lead to the
 * meeting's own addresses. The note page is built in pieces, from toolbar to audio notice, and a
 * piece without content stays empty, so the final join needs no conditions. Search terms, when
 * given, mark the note's text, open the folded parts that match and rebuild the link back to the
 * search.
 */
#include "ui/published_page.hpp"

#include <algorithm>

#include "core/auth.hpp"
#include "core/meeting.hpp"
#include "domain/percent.hpp"
#include "domain/text.hpp"
#include "notes/export.hpp"
#include "notes/review.hpp"
#include "ui/frame.hpp"

namespace ui {

namespace {

using domain::text::matches_terms;
using html::trusted;

// The terms marked in the text; highlight escapes the text itself.
Html highlight(std::string_view text, std::span<const std::string> terms) {
  return trusted(domain::text::highlight(text, terms));
}

// The context panel of a section or decision: its source segments in transcript order.
Html context_panel(const review::ReviewPage& page, const review::Section& s, std::span<const std::string> terms) {
  // Walking the segments, not the cited ids, is what gives transcript order: ids 7 and 3 come out
  // as 3, 7 when 3 is spoken first. A cited id with no segment drops out, and when none is left
  // there is no panel. The pointers lead into the page's own list, which outlives the call.
  std::vector<const review::Segment*> context;
  for (const review::Segment& seg : page.segments)
    if (std::find(s.source_segment_ids.begin(), s.source_segment_ids.end(), seg.id) != s.source_segment_ids.end())
      context.push_back(&seg);
  if (context.empty()) return {};
  // Without search terms the panel starts folded. With them it opens when the section's own text
  // matches or any one of its source passages does, so a match is not hidden under a closed
  // summary.
  bool open = false;
  if (!terms.empty()) {
    open = matches_terms(s.body, terms);
    for (const review::Segment* seg : context) open = open || matches_terms(seg->text, terms);
  }
  // Both ends are needed for a range; with either missing the line is just “Fonte na transcrição”.
  std::string summary = s.source_start_ms && s.source_end_ms
                            ? "Fonte " + clock_text(*s.source_start_ms) + "–" + clock_text(*s.source_end_ms)
                            : std::string("Fonte");
  Html out =
      html::format(R"(<details class="context"{}><summary>{} na transcrição</summary><ol class="transcript compact">)",
                   open ? trusted(" open") : Html(), summary);
  for (const review::Segment* seg : context) {
    const std::string& speaker = seg->speaker_name ? *seg->speaker_name : seg->speaker_label;
    out += html::format(R"(<li class="seg{}"><span class="seg-time">{}</span> <strong>{}</strong> {}</li>)",
                        matches_terms(seg->text, terms) ? " hit" : "", clock_text(seg->start_ms), speaker,
                        highlight(seg->text, terms));
  }
  out += trusted("</ol></details>");
  return out;
}

// The link back to the search: each term URI-encoded, so that no character of a term can end it
// or add a parameter, joined with "+".
std::string search_link(std::span<const std::string> terms) {
  // The “+” is added after each term is encoded, so it stays a separator: “plano” and “R&D” give
  // /search?q=plano+R%26D.
  std::string q;
  for (const std::string& term : terms) {
    if (!q.empty()) q += '+';
    q += domain::percent::uri_encode(term);
  }
  return "/search?q=" + q;
}

template <class Parts>
std::string join(const Parts& parts, std::string_view separator) {
  // The separator depends on what is already written, not on the position: “Ana”, “Rui” give “Ana,
  // Rui”, and an empty first part leaves no separator in front.
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

std::string published(const core::Session& session, const capture::LiveBanner* banner, const review::ReviewPage& page,
                      std::span<const std::string> terms, std::optional<std::string_view> ok,
                      std::optional<std::string_view> error, domain::time::Instant now) {
  const core::Meeting& m = page.meeting;
  const std::string& id = m.id;
  // Made once and placed in the three forms of the toolbar; deletion is a plain link because it
  // only leads to the confirmation page.
  const Html csrf = csrf_field(session.csrf);

  Html subtitles;
  if (!page.segments.empty())
    subtitles = html::format(R"(<a class="btn" href="/meetings/{0}/export.srt" download>Legenda SRT</a> )"
                             R"(<a class="btn" href="/meetings/{0}/export.vtt" download>Legenda VTT</a>)",
                             id);
  // One flag sets both the value posted and the label, so the button asks for the opposite of the
  // present state: an archived meeting posts 0 under “Desarquivar”.
  const bool archived = m.archived_at.has_value();
  // The export in one row with "Mais…", a disclosure that holds the other actions and opens
  // without the script: on a phone the note starts right under this row.
  Html toolbar = html::format(
      R"(<div class="toolbar"><a class="btn primary" href="/meetings/{0}/export.md" download>Exportar Markdown</a> )"
      R"(<details class="actions-more"><summary class="btn">Mais… <span aria-hidden="true">▾</span></summary><div class="actions-menu">)"
      R"(<button class="btn" type="button" data-print hidden>Imprimir ou salvar PDF</button> {1} )"
      R"(<form method="post" action="/meetings/{0}/next" class="inline">{2}<button class="btn" type="submit">Preparar a próxima</button></form> )"
      R"(<form method="post" action="/meetings/{0}/reopen" class="inline">{2}<button class="btn" type="submit">Reabrir para editar</button></form> )"
      R"(<form method="post" action="/meetings/{0}/archive" class="inline">{2}<input type="hidden" name="archived" value="{3}"><button class="btn ghost" type="submit">{4}</button></form> )"
      R"(<a class="btn ghost danger" href="/meetings/{0}/delete">Apagar…</a></div></details></div>)",
      id, subtitles, csrf, archived ? "0" : "1", archived ? "Desarquivar" : "Arquivar");

  // The instant in the reader's zone, written as the page's other times are.
  std::string facts = "Publicada";
  // The time is added only when there is one and it can be written; otherwise the sentence is just
  // “Publicada.”
  if (page.published_at)
    if (std::string at = human_time(*page.published_at, domain::time::zone_or_utc(session.timezone)); !at.empty())
      facts += " em " + at;
  facts += ". ";
  if (!page.attendees.empty()) {
    std::vector<std::string> names;
    for (const review::Attendee& a : page.attendees) names.push_back(a.name);
    facts += "Participantes: " + join(names, ", ") + ".";
  }

  Html notice;
  if (!terms.empty())
    notice = html::format(
        R"(<p class="hint" role="status">Destacando: {}. <a href="/meetings/{}">Limpar</a> · <a href="{}">Voltar à busca</a></p>)",
        join(terms, ", "), id, search_link(terms));

  Html note = trusted(R"(<article class="note">)");
  // A section without a heading falls under the fixed title “Resumo”, which is not marked even
  // when a term matches it.
  for (const review::Section& s : page.summary) {
    note += html::format(R"(<section class="note-section{}"><h2>{}</h2><p>{}</p>{}</section>)",
                         matches_terms(s.body, terms) ? " hit" : "",
                         s.heading.empty() ? trusted("Resumo") : highlight(s.heading, terms), highlight(s.body, terms),
                         context_panel(page, s, terms));
  }
  if (!page.decisions.empty()) {
    note += trusted(R"(<section class="note-section"><h2>Decisões</h2><ul>)");
    for (const review::Section& d : page.decisions)
      note += html::format("<li>{}{}</li>", highlight(d.body, terms), context_panel(page, d, terms));
    note += trusted("</ul></section>");
  }
  // The empty list and false take the places of the attendees and the editable flag that the
  // review page passes. The list is made before its heading, so that an empty one drops both.
  Html items = action_items(session, m.id, m.timezone, page.actions, {}, false, now);
  if (!items.empty())
    note += html::format(
        R"(<section class="note-section"><h2 id="act-h">Próximos passos</h2><ul class="plain">{}</ul></section>)",
        items);
  // Cleaning and trimming serve the test alone: notes made of blanks give no panel, but real ones
  // are drawn from the text as stored.
  if (!domain::text::trim(domain::text::clean(page.rough_notes)).empty())
    note += html::format(
        R"(<details class="note-section"{}><summary>Notas da reunião</summary><div class="prewrap">{}</div></details>)",
        matches_terms(page.rough_notes, terms) ? trusted(" open") : Html(), highlight(page.rough_notes, terms));
  note += trusted("</article>");

  Html copy =
      html::format(R"(<details class="notice copy-note"><summary>Copiar a nota</summary>)"
                   R"(<p class="hint">Em Markdown: cole no Slack, no Notion, num documento ou num e-mail.</p>)"
                   R"(<label>Nota em Markdown<textarea readonly rows="12" data-copy-source>{}</textarea></label>)"
                   R"(<button class="btn small" type="button" data-copy hidden>Copiar a nota</button></details>)",
                   exports::markdown_of(page));

  Html follow;
  // No draft, no panel. When there is one but nobody has an address, the panel stays and says that
  // the e-mail opens without a recipient.
  if (auto f = exports::follow_up(page, session.email)) {
    std::string recipients =
        f->recipients.empty()
            ? std::string("Nenhum participante tem e-mail; o aplicativo de e-mail abre sem destinatário.")
            : "Para: " + join(f->recipients, ", ") + ".";
    follow = html::format(
        R"(<details class="notice follow-up"><summary>E-mail de acompanhamento</summary>)"
        R"(<p class="hint">Escrito a partir da nota publicada: resumo, decisões e o que ainda está aberto. {}</p>)"
        R"(<label>Assunto<input readonly value="{}"></label>)"
        R"(<label>Mensagem<textarea readonly rows="12" data-copy-source>{}</textarea></label>)"
        R"(<button class="btn small" type="button" data-copy hidden>Copiar mensagem</button>)"
        R"(<a class="btn small primary" href="{}">Abrir no e-mail</a></details>)",
        recipients, f->subject, f->body, exports::mailto(*f));
  }

  Html audio;
  // The link leads to the piece at index 0 whatever the count, so it is drawn only when at least
  // one is kept.
  if (page.audio_kept > 0)
    audio = html::format(
        R"(<p class="hint">Você guardou {} de áudio. <a href="/meetings/{}/audio/0">Baixar o primeiro (link de 5 minutos)</a></p>)",
        counted(page.audio_kept, "trecho", "trechos"), id);

  std::optional<std::string_view> tpl;
  if (page.template_name) tpl = *page.template_name;
  Html body = html::format("{}\n{}\n<p class=\"muted\">{}</p>\n{}\n{}\n{}\n{}\n{}",
                           meeting_head(m, tpl, session.timezone), toolbar, facts, notice, note, copy, follow, audio);

  PageFrame frame = signed_in(m.title, session, banner, ok, error);
  frame.address = "/meetings/" + m.id;
  return layout(frame, body);
}

// Only draws the form; nothing is deleted here. The counts come from the same kind of record as
// the note, zeros included, so the reader sees the size of what goes before typing the title.
std::string confirm_delete(const core::Session& session, const capture::LiveBanner* banner,
                           const review::ReviewPage& page, std::optional<std::string_view> error) {
  // A refused confirmation says why beside its field; the typed title is not written back.
  std::optional<Refill> refused;
  // Has to live until the body is built, because the pointer below leads into it. Without an error
  // the pointer is null and the title field is drawn plain.
  if (error) refused = Refill{{}, nullptr, {}, std::string(*error)};
  const Refill* again = refused ? &*refused : nullptr;
  Html body = html::format(
      "<p><a href=\"/meetings/{0}\">← Voltar para a nota</a></p>\n"
      R"(<section class="narrow panel danger-panel" aria-labelledby="del-h"><h1 id="del-h">Apagar “{1}” para sempre</h1>)"
      "<p>Isto não tem volta. Some de uma vez:</p>\n"
      "<ul><li>a nota, com resumo, {2} e {3}</li><li>{4} da transcrição</li>"
      "<li>{5}</li><li>os resultados de busca desta reunião</li></ul>\n"
      "<p>O registro de auditoria guarda só que uma reunião foi apagada e quando, sem título nem conteúdo. Se quiser uma "
      "cópia, <a href=\"/meetings/{0}/export.md\">exporte o Markdown</a> antes.</p>\n"
      R"(<form method="post" action="/meetings/{0}/delete" class="stack">{6})"
      R"(<label>Digite o título para confirmar<input name="confirm_title" required maxlength="160" autocomplete="off"{7}></label>{8})"
      R"(<button class="btn danger" type="submit">Apagar para sempre</button></form></section>)",
      page.meeting.id, page.meeting.title, counted(page.decisions.size(), "decisão", "decisões"),
      counted(page.actions.size(), "tarefa", "tarefas"), counted(page.segments.size(), "trecho", "trechos"),
      counted(page.audio_kept, "arquivo de áudio ainda guardado", "arquivos de áudio ainda guardados"),
      csrf_field(session.csrf), marked(again, "confirm_title", true), reason(again, "confirm_title", true));
  PageFrame frame = signed_in("Apagar reunião", session, banner, std::nullopt, error);
  return layout(frame, body);
}

}  // namespace ui
