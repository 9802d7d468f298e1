/*
 * Renders the task page as HTML from lists the caller has already loaded; nothing here reads the
 * database or keeps state between calls. Open entries are counted per assignee for the filter
 * chips, narrowed to one person when asked, then split by due group into sections of rows. A row's
 * forms post back the CSRF field and the name of its section, and task_section_fragment later
 * turns that name into an anchor, so the ids written into the page and those it accepts have to
 * agree. Helpers return an empty Html when they have nothing to show, and the final assembly skips
 * such parts.
 */
#include "ui/tasks_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/auth.hpp"
#include "domain/percent.hpp"
#include "ui/frame.hpp"

namespace ui {

namespace {

using html::trusted;
using tasks::DueGroup;

struct AssigneeGroup {
  std::string name;
  std::size_t count = 0;
};

// Each assignee label once with its number of open tasks: larger counts first, equal counts by
// name in byte order, "Sem responsável" last.
std::vector<AssigneeGroup> assignee_groups(std::span<const tasks::Entry> open) {
  // A linear search per entry is enough here, as the vector holds one element per distinct label.
  // The label is moved only after the search, which compares against it.
  std::vector<AssigneeGroup> groups;
  for (const tasks::Entry& e : open) {
    std::string label = e.task.assignee_label();
    auto it = std::find_if(groups.begin(), groups.end(), [&](const AssigneeGroup& g) { return g.name == label; });
    if (it == groups.end()) groups.push_back({std::move(label), 1});
    else ++it->count;
  }
  // With Ana 2, Bruno 2, Caio 3 and five unassigned tasks the order is Caio, Ana, Bruno,
  // unassigned: the unassigned test comes before the counts, so a large count cannot lift that
  // group.
  std::stable_sort(groups.begin(), groups.end(), [](const AssigneeGroup& a, const AssigneeGroup& b) {
    const bool a_none = a.name == tasks::kUnassigned;
    const bool b_none = b.name == tasks::kUnassigned;
    if (a_none != b_none) return b_none;
    if (a.count != b.count) return a.count > b.count;
    return a.name < b.name;
  });
  return groups;
}

Html chip(std::string_view href, const Html& content, bool on) {
  return html::format(R"(<a class="chip{}" href="{}"{}>{}</a>)", on ? " on" : "", href,
                      on ? trusted(R"( aria-current="page")") : Html(), content);
}

// With fewer than two groups a filter could not narrow anything, so no bar is written. A person
// who matches no group leaves all chips unmarked, "Todas" included.
Html chips(std::span<const AssigneeGroup> groups, std::size_t total, std::optional<std::string_view> person) {
  if (groups.size() < 2) return {};
  Html out = trusted(R"(<nav class="chips" aria-label="Responsáveis">)");
  out += chip("/actions", html::format("Todas ({})", total), !person);
  // The name is encoded for the query string, since a space or "&" in a label would otherwise
  // change the value of pessoa.
  for (const AssigneeGroup& g : groups)
    out += chip("/actions?pessoa=" + domain::percent::form_encode(g.name), html::format("{} ({})", g.name, g.count),
                person && *person == g.name);
  return out + trusted("</nav>");
}

// These ids serve as heading anchors, as values of the hidden section field and as the names
// task_section_fragment accepts. A new DueGroup needs its own case here.
std::string_view section_id(DueGroup group) {
  switch (group) {
    case DueGroup::Overdue: return "tasks-overdue";
    case DueGroup::Today: return "tasks-today";
    case DueGroup::NextSevenDays: return "tasks-week";
    case DueGroup::Later: return "tasks-later";
    case DueGroup::Undated: return "tasks-undated";
  }
  return "";
}

// Must equal the literal id of the details element in completed, or the anchor after a reopen
// points nowhere.
constexpr std::string_view kDoneSection = "done";

// The opening fields of a form of a row: the CSRF field and the row's section.
Html row_fields(std::string_view csrf, std::string_view section) {
  return html::format(R"({}<input type="hidden" name="{}" value="{}">)", csrf_field(csrf), kTaskSectionField, section);
}

Html meeting_link(const tasks::Task& t) {
  return html::format(R"(<a href="/meetings/{}">{}</a>)", t.meeting_id, t.meeting_title);
}

Html task_row(std::string_view csrf, std::string_view section, const tasks::Entry& e) {
  const tasks::Task& t = e.task;
  Html meta = meeting_link(t);
  if (t.assignee) meta += html::format(" · {}", *t.assignee);
  if (t.due) meta += html::format(R"( · <span class="nowrap">prazo {}</span>)", due_text(*t.due));
  if (!t.published) meta += trusted(" · nota em revisão");
  // "Amanhã" only where it postpones: on a later due date it would bring the date forward.
  Html tomorrow;
  if (domain::tasks::tomorrow_postpones(e.group))
    tomorrow = html::format(
        R"(<button class="btn small ghost" type="submit" name="para" value="amanha" aria-label="Amanhã (adiar): {}">Amanhã</button> )",
        t.body);
  // The arguments are positional, so the id, hidden fields and body are passed again for the
  // second form. The body goes into the aria-labels to tell apart buttons that read the same in
  // each row.
  return html::format(
      R"(<li class="task"><form method="post" action="/actions/{}/done" class="inline">{})"
      R"(<button class="btn small" type="submit" aria-label="Concluir: {}">Concluir</button></form>)"
      R"( <span>{}</span> <span class="muted"><span class="lead">· </span>{}</span> )"
      R"(<form method="post" action="/actions/{}/snooze" class="inline snooze">{}{})"
      R"(<button class="btn small ghost" type="submit" name="para" value="semana" aria-label="+1 semana (adiar): {}">+1 semana</button>)"
      R"(</form></li>)",
      t.id, row_fields(csrf, section), t.body, t.body, meta, t.id, row_fields(csrf, section), tomorrow, t.body);
}

// Sections follow the order of ALL_GROUPS, and rows within one keep the order of `shown`.
Html due_sections(std::string_view csrf, const std::vector<const tasks::Entry*>& shown) {
  Html out;
  for (DueGroup group : domain::tasks::ALL_GROUPS) {
    std::vector<const tasks::Entry*> in_group;
    for (const tasks::Entry* e : shown)
      if (e->group == group) in_group.push_back(e);
    if (in_group.empty()) continue;
    const std::string_view id = section_id(group);
    Html rows;
    // Of 130 entries in a group, 100 become rows and the closing line says 30 more, while the
    // heading still counts 130.
    for (std::size_t i = 0; i < in_group.size() && i < kTaskRowsPerGroup; ++i) rows += task_row(csrf, id, *in_group[i]);
    if (in_group.size() > kTaskRowsPerGroup)
      rows += html::format(
          R"(<li class="muted">… e mais {}. Filtre por responsável acima ou baixe a <a href="/actions.csv" download>planilha completa</a>.</li>)",
          in_group.size() - kTaskRowsPerGroup);
    if (!out.empty()) out += trusted("\n");
    out += html::format(
        R"(<section class="{}" aria-labelledby="{}"><h2 id="{}">{} <span class="muted">({})</span></h2><ul class="plain">{}</ul></section>)",
        group == DueGroup::Overdue ? "panel warn-panel" : "panel", id, id, domain::tasks::label(group), in_group.size(),
        rows);
  }
  return out;
}

Html completed(std::string_view csrf, std::span<const tasks::Task> done) {
  if (done.empty()) return {};
  Html rows;
  for (const tasks::Task& t : done)
    rows +=
        html::format(R"(<li class="task"><form method="post" action="/actions/{}/reopen" class="inline">{})"
                     R"(<button class="btn small ghost" type="submit" aria-label="Reabrir: {}">Reabrir</button></form>)"
                     R"( <s>{}</s> <span class="muted"><span class="lead">· </span>{}</span></li>)",
                     t.id, row_fields(csrf, kDoneSection), t.body, t.body, meeting_link(t));
  return html::format(
      R"(<details class="panel" id="done"><summary>Concluídas nos últimos 7 dias ({})</summary><ul class="plain">{}</ul></details>)",
      done.size(), rows);
}

// The calendar link needs at least one task with a due date; without one just the sheet is
// offered. The caller passes the unfiltered list, so the number is that of all open dated tasks,
// whoever is selected.
Html feed_links(std::span<const tasks::Entry> open) {
  const auto dated =
      std::count_if(open.begin(), open.end(), [](const tasks::Entry& e) { return e.task.due.has_value(); });
  constexpr std::string_view kSheet = R"(<a class="btn ghost" href="/actions.csv" download>Planilha (.csv)</a>)";
  if (dated == 0) return html::format(R"(<p class="feeds">{}</p>)", trusted(kSheet));
  return html::format(
      R"(<p class="feeds"><a class="btn" href="/actions.ics" download>Levar {} com prazo para a agenda (.ics)</a> {} )"
      R"(<span class="hint">Importe no Google Agenda, Outlook ou Calendário.</span></p>)",
      counted(dated, "tarefa", "tarefas"), trusted(kSheet));
}

}  // namespace

// The name is compared with the page's own ids before use: "tasks-today" gives "#tasks-today", an
// unknown name gives an empty string.
std::string task_section_fragment(std::string_view section) {
  bool known = section == kDoneSection;
  for (DueGroup group : domain::tasks::ALL_GROUPS) known = known || section == section_id(group);
  if (!known) return std::string();
  std::string fragment = "#";
  fragment += section;
  return fragment;
}

std::string tasks(const core::Session& session, const capture::LiveBanner* banner, std::span<const tasks::Entry> open,
                  std::span<const tasks::Task> done, std::optional<std::string_view> person,
                  std::optional<std::string_view> ok) {
  // An empty filter counts as none; otherwise it would be compared with the labels as a name and
  // "Todas" would not be marked.
  if (person && person->empty()) person.reset();
  std::vector<Html> parts;
  parts.push_back(trusted("<h1>Tarefas</h1>"));
  if (open.empty()) {
    parts.push_back(
        trusted(R"(<p class="empty">Nada em aberto. Os próximos passos das suas reuniões aparecem aqui.</p>)"));
  } else {
    const std::vector<AssigneeGroup> groups = assignee_groups(open);
    // Pointers into `open`, which outlives this call, spare copying the entries.
    std::vector<const tasks::Entry*> shown;
    for (const tasks::Entry& e : open)
      if (!person || e.task.assignee_label() == *person) shown.push_back(&e);
    // Without a person every open entry is shown, so the else branch is reached only with a person
    // set, and dereferencing it there is valid.
    if (!shown.empty()) {
      parts.push_back(html::format(
          R"(<p class="lead">{} em aberto, de todas as reuniões. Notas arquivadas ficam de fora.</p>)", open.size()));
      parts.push_back(feed_links(open));
      parts.push_back(chips(groups, open.size(), person));
      parts.push_back(due_sections(session.csrf, shown));
    } else {
      // The chips stay, counted over all open tasks, so that another assignee can be picked from
      // the empty result.
      parts.push_back(chips(groups, open.size(), person));
      parts.push_back(html::format(
          R"(<p class="empty" role="status">Nada em aberto com {}. <a href="/actions">Ver todas</a></p>)", *person));
    }
  }
  // Completed tasks are listed whatever the filter, and also when nothing is open.
  parts.push_back(completed(session.csrf, done));

  Html body;
  for (const Html& part : parts) {
    // Skipping empty parts before adding the separator keeps blank lines out of the body.
    if (part.empty()) continue;
    if (!body.empty()) body += trusted("\n");
    body += part;
  }
  return layout(signed_in("Tarefas", session, banner, ok, std::nullopt), body);
}

}  // namespace ui
