// The connections page as rendered: one row per connection with its description and reading
// state, the remove form only for added connections, the colour select, and the provider cards
// that follow the server's configuration.
#include "ui/connections_page.hpp"
#include "ui/calendar_ui.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "support/fragments.hpp"
#include "support/text.hpp"

using core::Session;

namespace {

using calendars::Connection;
using calendars::Kind;

using testsupport::has;
using testsupport::occurrences;

// The token has a quote and a "<" in it, so a form that wrote it without escaping wouldn't match
// the expected text.
Session viewer() {
  Session s;
  s.id = "u1";
  s.email = "ana@example.com";
  s.timezone = "America/Sao_Paulo";
  s.csrf = "tok\"<";
  return s;
}

// The account, the last reading and the last error stay unset, which is why such a connection is
// described as "ainda não lido".
Connection conn(std::string id, Kind kind, std::string label) {
  Connection c;
  c.id = std::move(id);
  c.kind = kind;
  c.label = std::move(label);
  return c;
}

// Wraps the one connection in a span without copying it. That is enough, as the mark-up is turned
// into a string before the call returns. The token is plain here, unlike the viewer's.
std::string rows_of(const Connection& c) { return calendar_ui::connection_rows(std::span(&c, 1), "tok").str(); }

TEST(ConnectionsPage, EachRowDescribesItsConnection) {
  Connection google = conn("g1", Kind::Google, "ana@gmail.com");
  google.account = "ana@gmail.com";
  // The same account under another label. The account is shown only when it says more than the
  // label already does.
  Connection renamed = google;
  renamed.label = "Trabalho";
  Connection failing = conn("c1", Kind::Caldav, "Fastmail");
  // It has both a good reading and an error, to show that the error is what the row reports.
  failing.synced_at = "2025-03-04T12:00:00.000Z";
  failing.last_error = "Fastmail: recusou <b>";
  Connection read = conn("i1", Kind::Ics, "Feriados");
  read.synced_at = "2025-03-04T12:00:00.000Z";
  Connection device = conn("d1", Kind::Device, "Mac e Orlim Quorla");

  struct Case {
    const char* name;
    Connection c;
    std::string meta;  // the description and the reading state
    // False for the device and demo kinds, true for the four others in the table.
    bool removable;
  };
  const std::vector<Case> cases = {
      {"account equal to the label", google,
       R"(<p class="conn-meta">Google Agenda · <span class="muted">ainda não lido</span></p>)", true},
      {"account beside another label", renamed,
       R"(<p class="conn-meta">Google Agenda · ana@gmail.com · <span class="muted">ainda não lido</span></p>)", true},
      {"a failure wins over a good read", failing,
       R"(<p class="conn-meta">CalDAV · <span class="ready warn"><span aria-hidden="true">!</span> )"
       R"(Fastmail: recusou &lt;b&gt;</span></p>)",
       true},
      {"read normally", read,
       R"(<p class="conn-meta">Link iCal · <span class="ready ok"><span aria-hidden="true">✓</span> lendo )"
       R"(normalmente</span></p>)",
       true},
      {"device", device,
       "<p class=\"conn-meta\">Calendário do Mac (iCloud, Exchange, Google e outras contas do app Calendário) e "
       "contas conectadas no Orlim Quorla · <span class=\"muted\">ainda não lido</span></p>",
       false},
      {"demo", conn("x1", Kind::Demo, "Agenda de demonstração"),
       R"(<p class="conn-meta">Demonstração · <span class="muted">ainda não lido</span></p>)", false},
      {"microsoft", conn("m1", Kind::Microsoft, "Outlook"),
       R"(<p class="conn-meta">Microsoft 365 / Outlook · <span class="muted">ainda não lido</span></p>)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = rows_of(c.c);
    EXPECT_TRUE(has(html, c.meta)) << html;
    // Every kind can be read again, including those that can't be removed.
    EXPECT_TRUE(has(html, "action=\"/calendar/connections/" + c.c.id + "/refresh\""));
    // Comparing with the flag checks both directions: the form must be there when true and absent
    // when false. The button is checked separately in the same way.
    EXPECT_EQ(has(html, "action=\"/calendar/connections/" + c.c.id + "/delete\""), c.removable);
    EXPECT_EQ(has(html, ">Remover</button>"), c.removable);
  }
}

TEST(ConnectionsPage, EditFormKeepsLabelColourAndVisibility) {
  // The label holds all the characters that matter inside a quoted attribute: angle brackets,
  // quotes and an ampersand.
  Connection c = conn("c1", Kind::Ics, "A <b> \"quoted\" & co");
  c.color = 7;
  c.visible = false;
  std::string html = rows_of(c);
  EXPECT_TRUE(has(html, R"(<span class="sw big k7" aria-hidden="true"></span>)"));
  EXPECT_TRUE(has(html, R"(value="A &lt;b&gt; &quot;quoted&quot; &amp; co" maxlength="80" required)")) << html;
  EXPECT_FALSE(has(html, "<b>"));
  // Exactly one option may be selected. The next check ties it to the stored number, 7.
  EXPECT_EQ(occurrences(html, " selected"), 1u);
  EXPECT_TRUE(has(html, R"(<option value="7" selected>Amarelo</option>)"));
  EXPECT_FALSE(has(html, " checked"));
  // One token for each form of the row: edit, refresh and remove. A connection that can't be
  // removed would have two.
  EXPECT_EQ(occurrences(html, R"(<input type="hidden" name="csrf" value="tok">)"), 3u);

  c.visible = true;
  // Zero is a real colour, the first in the list, and must be selected like any other.
  c.color = 0;
  html = rows_of(c);
  EXPECT_TRUE(has(html, R"(name="visible" value="1" checked>)"));
  EXPECT_TRUE(has(html, R"(<option value="0" selected>Azul</option>)"));
}

TEST(ConnectionsPage, ColourOptionsInIndexOrder) {
  const std::string html = calendar_ui::color_options(9, calendar_ui::COLOR_NAMES).str();
  // The groups are the value, the optional selected attribute and the name. One digit is enough
  // for ten options, 0 to 9.
  std::regex option(R"re(<option value="(\d)"( selected)?>([^<]+)</option>)re");
  std::vector<std::string> seen;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), option); it != std::sregex_iterator(); ++it) {
    // The size of seen is the index this option should have, because its name is added only at the
    // end of the loop body.
    EXPECT_EQ((*it)[1].str(), std::to_string(seen.size()));
    EXPECT_EQ((*it)[2].matched, seen.size() == 9);
    seen.push_back((*it)[3].str());
  }
  // The position of a name is the number a connection stores: 0 is Azul and 7 is Amarelo.
  // Reordering the names would therefore change the colour an existing number stands for.
  EXPECT_EQ(seen, (std::vector<std::string>{"Azul", "Verde", "Roxo", "Laranja", "Rosa", "Turquesa", "Vermelho",
                                            "Amarelo", "Grafite", "Lavanda"}));
}

// Tries each switch alone, then none and all of them, so a card that follows the wrong switch
// shows up.
TEST(ConnectionsPage, CardsFollowTheConfiguration) {
  struct Case {
    bool host, google, microsoft;
  };
  const Session s = viewer();
  const std::vector<Connection> none;
  for (Case c : std::vector<Case>{{false, false, false},
                                  {true, false, false},
                                  {false, true, false},
                                  {false, false, true},
                                  {true, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.host << c.google << c.microsoft);
    const std::string page =
        calendar_ui::connections(s, nullptr, none, c.host, c.google, c.microsoft, std::nullopt, std::nullopt);
    // What is expected of each text is the switch itself, so one table checks both that it appears
    // and that it stays away.
    const testsupport::Fragment fragments[] = {
        {R"(action="/calendar/connections/host/google" class="stack")", c.host, "Google through the host app"},
        {R"(action="/calendar/connections/host/microsoft" class="stack")", c.host, "Microsoft through the host app"},
        {"Conectar Google pelo Orlim Quorla", c.host, "the host app's button"},
        {"Se o iCloud já está no app Calendário do Mac", c.host, "iCloud through the host app"},
        {R"(action="/calendar/connections/oauth/google" class="inline")", c.google, "Google's own sign-in"},
        {"Entrar com Google", c.google, "its button"},
        {R"(action="/calendar/connections/oauth/microsoft" class="inline")", c.microsoft, "Microsoft's own sign-in"},
        {"Entrar com Microsoft", c.microsoft, "its button"},
    };
    testsupport::expect_fragments(page, fragments);
    // Nine cards, closed; four feed forms and five CalDAV forms, each with the escaped token.
    EXPECT_EQ(occurrences(page, R"(<details class="prov">)"), 9u);
    // Four feed forms and five CalDAV forms make nine, one for each card, whatever the switches
    // say.
    EXPECT_EQ(occurrences(page, R"(<input type="hidden" name="kind" value="ics">)"), 4u);
    EXPECT_EQ(occurrences(page, R"(<input type="hidden" name="kind" value="caldav">)"), 5u);
    // The nine fixed forms and the logout give 10 tokens with all switches off. The host app adds
    // two and each sign-in one, so there are 14 with all on.
    EXPECT_EQ(occurrences(page, R"(name="csrf" value="tok&quot;&lt;")"),
              9u + (c.host ? 2u : 0u) + (c.google ? 1u : 0u) + (c.microsoft ? 1u : 0u) + 1u /* logout */);
    EXPECT_TRUE(has(page, R"(<p class="empty">Nenhum calendário ainda. Escolha um abaixo.</p>)"));
    // With no connections the list element is left out, not drawn empty.
    EXPECT_FALSE(has(page, "class=\"plain conns\""));
  }
}

// The error message has a tag-like word in it, to show that flash texts are escaped as well.
TEST(ConnectionsPage, PageFrameFlashesAndOrder) {
  const Session s = viewer();
  std::vector<Connection> list = {conn("d1", Kind::Demo, "Agenda de demonstração"), conn("i1", Kind::Ics, "Feriados")};
  const std::string page =
      calendar_ui::connections(s, nullptr, list, false, false, false, "Calendário conectado.", "Falhou <já>");
  EXPECT_TRUE(has(page, "<title>Calendários · Tallyroom</title>"));
  EXPECT_TRUE(has(page, R"(<a href="/calendar">← Agenda</a>)"));
  EXPECT_TRUE(has(page, "Calendário conectado."));
  EXPECT_TRUE(has(page, R"(<p class="flash err" role="alert">)"));
  EXPECT_TRUE(has(page, "Falhou &lt;já&gt;"));
  // The quote after the id picks the action of the edit form; the refresh and delete actions go on
  // after the id.
  const auto demo = page.find("/calendar/connections/d1\"");
  const auto feed = page.find("/calendar/connections/i1\"");
  const auto add = page.find(R"(<h2 id="add-h">Adicionar calendário</h2>)");
  // npos is the largest value of its type, so a missing second row would pass the comparison
  // below. These checks stop the test before that.
  ASSERT_NE(demo, std::string::npos);
  ASSERT_NE(feed, std::string::npos);
  EXPECT_LT(demo, feed);
  EXPECT_LT(feed, add);
  EXPECT_FALSE(has(page, "Nenhum calendário ainda"));
  // The CalDAV forms of the cards come prefilled where the server is known.
  EXPECT_TRUE(has(page, R"(value="https://caldav.icloud.com/")"));
  // Here the user name field is labelled as an Apple ID, not with a general name.
  EXPECT_TRUE(has(page, R"(<label>Apple ID (e-mail) <input name="username" required maxlength="320")"));
}

}  // namespace
