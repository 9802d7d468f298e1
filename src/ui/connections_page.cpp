/*
 * Builds the calendar connections page as one HTML document with two sections: the connections
 * that exist and the cards that add new ones. The last function is the entry; it draws the first
 * section through connection_rows and connection_row, and the second through cards, which wraps
 * the output of the button and form builders in provider cards. Nothing here stores state or
 * performs a change: each form posts to an address below /calendar/connections and carries the
 * session's csrf text, handed down through the calls. A refused add form travels down the same way
 * as a Refill pointer, and refused_card lets it through to the matching card only.
 */
#include "ui/connections_page.hpp"

#include <vector>

#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "ui/calendar_ui.hpp"
#include "ui/frame.hpp"

namespace calendar_ui {

namespace {

using calendars::Kind;
using html::Html;
using html::trusted;

// Names the sources this kind gathers rather than one provider. It is a constant because both
// kind_name and description answer with it.
constexpr std::string_view kDeviceDescription =
    "Calendário do Mac (iCloud, Exchange, Google e outras contas do app Calendário) e contas conectadas no Orlim "
    "Quorla";

// The views returned point at string literals, so callers may keep them. The switch has no
// default, which lets a compiler warn about an enumerator without a name; the return after it
// answers for a value outside the enumerators.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Device: return kDeviceDescription;
    case Kind::Demo: return "Demonstração";
    case Kind::Google: return "Google Agenda";
    case Kind::Microsoft: return "Microsoft 365 / Outlook";
    case Kind::Caldav: return "CalDAV";
    case Kind::Ics: return "Link iCal";
  }
  return "Link iCal";
}

// The kind name, with the account when it says more than the label.
std::string description(const calendars::Connection& c) {
  // Leaves before the account test, so an account on a Device connection is not shown.
  if (c.kind == Kind::Device) return std::string(kDeviceDescription);
  std::string out(kind_name(c.kind));
  // For a CalDAV connection labelled "Trabalho" with account "equipe" the result is "CalDAV ·
  // equipe"; were the label also "equipe", it would be just "CalDAV", as the row already shows the
  // label. A missing account is ruled out before it is dereferenced.
  if (c.account && *c.account != c.label) out += " · " + *c.account;
  return out;
}

// The reading state: the last failure, "ainda não lido", or reading normally.
Html reading_state(const calendars::Connection& c) {
  // Tested before synced_at, so a connection that was read in the past but has an error now shows
  // the error, not the normal state. The message goes in as a plain argument, not through trusted,
  // because it is not markup of this page.
  if (c.last_error)
    return html::format(R"(<span class="ready warn"><span aria-hidden="true">!</span> {}</span>)", *c.last_error);
  if (!c.synced_at) return trusted(R"(<span class="muted">ainda não lido</span>)");
  return trusted(R"(<span class="ready ok"><span aria-hidden="true">✓</span> lendo normalmente</span>)");
}

// A row holds separate sibling forms for editing, refreshing and removing, since HTML forms cannot
// be nested and each one posts to its own address. The connection's id is part of every address,
// and each form needs its own csrf field.
Html connection_row(const calendars::Connection& c, std::string_view csrf) {
  // This string opens the form and the one with the Salvar button closes it, so every field of the
  // edit form has to be appended between the two.
  Html edit = html::format(R"(<form method="post" action="/calendar/connections/{}" class="conn-form">{})", c.id,
                           ui::csrf_field(csrf));
  edit += html::format(R"(<label>Nome <input name="label" value="{}" maxlength="80" required></label>)", c.label);
  edit += html::format(R"(<label>Cor <select name="color">{}</select></label>)", color_options(c.color, COLOR_NAMES));
  // A browser sends nothing for an unchecked box, so hiding a calendar reaches the server as a
  // post without "visible", not as "visible=0".
  edit += html::format(
      R"(<label class="check"><input type="checkbox" name="visible" value="1"{}> Mostrar na agenda</label>)",
      c.visible ? trusted(" checked") : Html());
  edit += trusted(R"(<button class="btn small" type="submit">Salvar</button></form>)");

  Html actions = html::format(R"(<form method="post" action="/calendar/connections/{}/refresh" class="inline">{})"
                              R"(<button class="btn small ghost" type="submit">Atualizar agora</button></form>)",
                              c.id, ui::csrf_field(csrf));
  // Built-in kinds can be renamed, recoloured, hidden and refreshed like the others, but get no
  // remove form.
  if (!calendars::is_builtin(c.kind))
    actions += html::format(R"(<form method="post" action="/calendar/connections/{}/delete" class="inline">{})"
                            R"(<button class="btn small ghost danger" type="submit">Remover</button></form>)",
                            c.id, ui::csrf_field(csrf));

  // The cast makes the color print as a number: 3 gives the class "k3". That is the same index
  // color_options uses as the option value, so swatch and select agree.
  return html::format(
      R"(<li class="conn"><span class="sw big k{}" aria-hidden="true"></span>)"
      R"(<div class="conn-main">{}<p class="conn-meta">{} · {}</p></div><div class="conn-act">{}</div></li>)",
      static_cast<unsigned>(c.color), edit, description(c), reading_state(c), actions);
}

// The refused add form when it is the one of the card `key`, else null.
const ui::Refill* refused_card(const ui::Refill* refused, std::string_view key) {
  // The key comes back from the hidden field "card" that feed_form and caldav_form write. Without
  // a refusal the pointer is tested first and value is not called; a key that matches no card
  // means that no form is refilled.
  return refused && refused->value("card") == key ? refused : nullptr;
}

// One provider card: a details element with logo, title and hint, and the card's forms; closed
// unless it holds the refused form.
Html card(std::string_view logo_class, std::string_view logo_text, std::string_view title, std::string_view hint,
          const Html& content, const ui::Refill* refused = nullptr) {
  return html::format(R"(<li><details class="prov"{}><summary><span class="logo {}" aria-hidden="true">{}</span>)"
                      R"(<span><strong>{}</strong> <span class="hint">{}</span></span></summary>)"
                      R"(<div class="prov-body">{}</div></details></li>)",
                      ui::opened(refused), logo_class, logo_text, title, hint, content);
}

// A hint paragraph of a card.
Html hint(std::string_view text) { return html::format(R"(<p class="hint">{}</p>)", text); }

// Steps are fixed markup of this file (menu and button names in strong).
Html steps(std::initializer_list<std::string_view> items) {
  // Items pass through trusted so that their strong tags work as markup. Only literals may be
  // given here, never text that came from a person or a server.
  Html out = trusted(R"(<ol class="steps">)");
  for (std::string_view item : items) out += html::format("<li>{}</li>", trusted(item));
  return out + trusted("</ol>");
}

// Each block follows one pattern: build the body, look up the refusal by the card's key, then give
// it to both the form and the card. The key passed to refused_card must equal the one passed to
// the form, because the posted key is the only link from a refusal back to its card.
Html cards(std::string_view csrf, bool host_mode, bool google, bool microsoft, const ui::Refill* refused) {
  Html out;
  // Shared by all blocks, so it has to be assigned again before each form; a block that skipped
  // this would show the previous card's refusal.
  const ui::Refill* again = nullptr;  // the refused form, in the card being built

  // Either button may come back empty, outside host mode or without configured sign-in. With both
  // empty the card starts directly at the iCal heading, and the feed form is still offered.
  Html google_body = host_button(host_mode, csrf, "google", "Google") + oauth_button(csrf, "google", "Google", google);
  google_body += trusted("<h3>Pelo endereço secreto iCal</h3>");
  google_body +=
      steps({"Abra o <strong>Google Agenda</strong> na web (calendar.google.com), clique na engrenagem e "
             "em <strong>Configurações</strong>.",
             "Em <strong>Configurações das minhas agendas</strong>, escolha a agenda.",
             "Em <strong>Integrar agenda</strong>, copie o <strong>Endereço secreto no formato "
             "iCal</strong>."});
  again = refused_card(refused, "google");
  // The form posts the kind "ics" even from this card; "google" travels only as the card key.
  google_body += feed_form(csrf, "google", "Google Agenda",
                           "https://calendar.google.com/calendar/ical/…/private-…/basic.ics", again);
  google_body += hint(
      "O endereço secreto dá leitura da agenda inteira. Não compartilhe. Se vazar, redefina no Google e cole o novo "
      "aqui.");
  // The same pointer that refills the form also opens the card. Passing it to the form alone would
  // leave the error inside a closed card.
  out += card("lg-google", "G", "Google Agenda", "Gmail e Google Workspace", google_body, again);

  Html microsoft_body =
      host_button(host_mode, csrf, "microsoft", "Microsoft") + oauth_button(csrf, "microsoft", "Microsoft", microsoft);
  microsoft_body += trusted("<h3>Pelo link ICS publicado</h3>");
  microsoft_body +=
      steps({"Abra o <strong>Outlook</strong> na web (outlook.office.com), clique na engrenagem e vá em "
             "<strong>Calendário</strong> → <strong>Calendários compartilhados</strong>.",
             "Em <strong>Publicar um calendário</strong>, escolha o calendário e <strong>Pode ver "
             "todos os detalhes</strong>, depois clique em <strong>Publicar</strong>.",
             "Copie o <strong>link ICS</strong>."});
  // From here on the refusal belongs to this card; the Google card above has already been built
  // with its own value.
  again = refused_card(refused, "microsoft");
  microsoft_body +=
      feed_form(csrf, "microsoft", "Outlook", "https://outlook.office365.com/owa/calendar/…/calendar.ics", again);
  microsoft_body += hint(
      "As reuniões do Teams ficam no calendário do Outlook; o botão “Entrar no Teams” aparece em cada uma. Algumas "
      "empresas bloqueiam a publicação; nesse caso use o Orlim Quorla ou o app Calendário do Mac.");
  out += card("lg-microsoft", "M", "Outlook, Teams e Microsoft 365",
              "Contas de trabalho, de escola e pessoais (Outlook.com, Hotmail)", microsoft_body, again);

  Html icloud;
  // The hint speaks of calendars that arrive through the host app, so it is left out when there is
  // none.
  if (host_mode)
    icloud += hint("Se o iCloud já está no app Calendário do Mac, ele já aparece em “Mac e Orlim Quorla”.");
  icloud += steps({"Entre em account.apple.com e abra <strong>Iniciar sessão e segurança</strong>.",
                   "Em <strong>Senhas de app</strong>, gere uma senha.",
                   "Use o seu Apple ID como usuário e essa senha abaixo."});
  again = refused_card(refused, "icloud");
  // The server address is filled in but stays editable, so usually only the user and the app
  // password have to be typed.
  icloud += caldav_form(csrf, "icloud", "iCloud", "https://caldav.icloud.com/", "Apple ID (e-mail)", again);
  out += card("lg-apple", "", "iCloud", "Calendários da Apple", icloud, again);

  Html fastmail =
      steps({"Em <strong>Configurações → Privacidade e segurança → Senhas de app</strong>, crie uma senha "
             "com acesso a calendários (CalDAV).",
             "Use o e-mail da conta e essa senha abaixo."});
  again = refused_card(refused, "fastmail");
  fastmail += caldav_form(csrf, "fastmail", "Fastmail", "https://caldav.fastmail.com/dav/", "E-mail da conta", again);
  out += card("lg-fastmail", "F", "Fastmail", "CalDAV", fastmail, again);

  Html nextcloud =
      steps({"No Nextcloud, em <strong>Configurações pessoais → Segurança</strong>, crie uma senha de app.",
             "O endereço é o do seu servidor terminando em <strong>/remote.php/dav</strong>."});
  again = refused_card(refused, "nextcloud");
  // Every installation has its own server, so the address starts empty. The field is required, and
  // its placeholder shows the expected shape.
  nextcloud += caldav_form(csrf, "nextcloud", "Nextcloud", "", "Usuário", again);
  out += card("lg-nextcloud", "N", "Nextcloud", "Seu próprio servidor", nextcloud, again);

  Html yahoo = steps({"Em <strong>Segurança da conta</strong>, gere uma <strong>senha de app</strong>.",
                      "Use o seu e-mail do Yahoo e essa senha abaixo."});
  again = refused_card(refused, "yahoo");
  yahoo += caldav_form(csrf, "yahoo", "Yahoo", "https://caldav.calendar.yahoo.com/", "E-mail do Yahoo", again);
  out += card("lg-yahoo", "Y", "Yahoo Agenda", "CalDAV", yahoo, again);

  Html proton = steps({"Em <strong>Configurações → Calendários</strong>, escolha o calendário.",
                       "Clique em <strong>Compartilhar</strong> e em <strong>Criar link</strong> com visualização "
                       "completa.",
                       "Copie o link e cole abaixo."});
  again = refused_card(refused, "proton");
  // Adds the calendar by its shared link, so this card asks for no user or password.
  proton +=
      feed_form(csrf, "proton", "Proton", "https://calendar.proton.me/api/calendar/v1/url/…/calendar.ics?…", again);
  out += card("lg-proton", "P", "Proton Calendar", "Link de compartilhamento", proton, again);

  again = refused_card(refused, "caldav");
  // Shares its logo class with the iCal card below; the two are told apart by their keys, "caldav"
  // and "ics". The refusal is looked up beforehand because form and card both take it in this one
  // call.
  out += card("lg-other", "C", "Outro servidor CalDAV", "Radicale, Baïkal, Synology, mailbox.org, Zimbra…",
              caldav_form(csrf, "caldav", "Calendário", "", "Usuário", again), again);

  again = refused_card(refused, "ics");
  Html any_feed = hint("Somente leitura. O calendário é lido de novo a cada dois minutos quando você abre a agenda.");
  any_feed += feed_form(csrf, "ics", "Calendário", "webcal://… ou https://….ics", again);
  out += card("lg-other", "ics", "Qualquer link iCal / webcal", "Zoho, Calendly, Notion Calendar, feriados, esportes…",
              any_feed, again);

  return out;
}

}  // namespace

// Values start at 0 and follow the order of names, so reordering the names changes what a stored
// color means. A selected value at or past names.size() marks no option; the browser then
// preselects the first, and saving would post 0.
Html color_options(std::uint8_t selected, std::span<const std::string_view> names) {
  Html out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out +=
        html::format(R"(<option value="{}"{}>{}</option>)", i, i == selected ? trusted(" selected") : Html(), names[i]);
  return out;
}

// An empty span gives empty Html without a list around it; the caller supplies the ul or the
// sentence shown instead.
Html connection_rows(std::span<const calendars::Connection> connections, std::string_view csrf) {
  Html out;
  for (const calendars::Connection& c : connections) out += connection_row(c, csrf);
  return out;
}

// Returns empty Html instead of a disabled button, so the cards can append the result without a
// test. provider becomes part of the address, while name is only shown.
Html oauth_button(std::string_view csrf, std::string_view provider, std::string_view name, bool configured) {
  if (!configured) return {};
  return html::format(R"(<form method="post" action="/calendar/connections/oauth/{}" class="inline">{})"
                      R"(<button class="btn" type="submit">Entrar com {}</button></form>)",
                      provider, ui::csrf_field(csrf), name);
}

// Follows the same convention as oauth_button: empty when it does not apply, provider in the
// address and name on the button.
Html host_button(bool host_mode, std::string_view csrf, std::string_view provider, std::string_view name) {
  if (!host_mode) return {};
  return html::format(
      R"(<form method="post" action="/calendar/connections/host/{}" class="stack">{})"
      R"(<button class="btn primary" type="submit">Conectar {} pelo Orlim Quorla</button>)"
      R"(<p class="hint">Abre o navegador para você entrar na conta. Depois, os eventos aparecem em “Mac e Orlim )"
      R"(Quorla”, em até dois minutos.</p></form>)",
      provider, ui::csrf_field(csrf), name);
}

Html feed_form(std::string_view csrf, std::string_view card, std::string_view default_name,
               std::string_view placeholder, const ui::Refill* refused) {
  // After a refusal the posted name is used in place of default_name, so a name the person chose
  // is not reset.
  const std::string name = refused ? refused->value("label") : std::string(default_name);
  // Arguments fill the placeholders strictly by position. What marked and refilled return lands
  // inside an input tag, while reason lands after the closing label, so swapping two of them would
  // break the markup. The maxlength limits act in the browser only.
  return html::format(
      R"(<form method="post" action="/calendar/connections" class="stack">{}<input type="hidden" name="kind" value="ics">)"
      R"(<input type="hidden" name="card" value="{}">)"
      R"(<label>Nome na agenda <input name="label" value="{}" maxlength="80"{}></label>{})"
      R"(<label>Endereço iCal <input name="address" type="url" inputmode="url" required maxlength="2048" )"
      R"(placeholder="{}" autocomplete="off" spellcheck="false"{}></label>{})"
      R"(<button class="btn" type="submit">Adicionar</button></form>)",
      ui::csrf_field(csrf), card, name, ui::marked(refused, "label", true), ui::reason(refused, "label", true),
      placeholder, ui::refilled(refused, "address"), ui::reason(refused, "address"));
}

Html caldav_form(std::string_view csrf, std::string_view card, std::string_view default_name, std::string_view server,
                 std::string_view user_label, const ui::Refill* refused) {
  const std::string name = refused ? refused->value("label") : std::string(default_name);
  // The address has a value even without a refusal, namely the card's server, so it is chosen here
  // and written into value, with marked adding to the tag. The user field has no such default and
  // uses refilled instead.
  const std::string address = refused ? refused->value("address") : std::string(server);
  // The password input takes only marked and has no value attribute, so a refused password is not
  // sent back and must be typed again. As in feed_form, the arguments follow the placeholders by
  // position.
  return html::format(
      R"(<form method="post" action="/calendar/connections" class="stack">{})"
      R"(<input type="hidden" name="kind" value="caldav"><input type="hidden" name="card" value="{}">)"
      R"(<label>Nome na agenda <input name="label" value="{}" maxlength="80"{}></label>{})"
      R"(<label>Servidor CalDAV <input name="address" type="url" inputmode="url" required maxlength="2048" )"
      R"(value="{}" placeholder="https://nuvem.exemplo.com.br/remote.php/dav" autocomplete="off" spellcheck="false"{}>)"
      R"(</label>{})"
      R"(<label>{} <input name="username" required maxlength="320" autocomplete="username" spellcheck="false"{}></label>{})"
      R"(<label>Senha de app <input name="password" type="password" required maxlength="512" )"
      R"(autocomplete="new-password"{}></label>{})"
      R"(<button class="btn" type="submit">Conectar</button></form>)",
      ui::csrf_field(csrf), card, name, ui::marked(refused, "label", true), ui::reason(refused, "label", true), address,
      ui::marked(refused, "address"), ui::reason(refused, "address"), user_label, ui::refilled(refused, "username"),
      ui::reason(refused, "username"), ui::marked(refused, "password"), ui::reason(refused, "password"));
}

// The span parameter has the function's own name and hides it inside the body.
std::string connections(const core::Session& session, const capture::LiveBanner* banner,
                        std::span<const calendars::Connection> connections, bool host_mode, bool google, bool microsoft,
                        std::optional<std::string_view> ok, std::optional<std::string_view> error,
                        const ui::Refill* refused) {
  Html body = trusted(R"(<p><a href="/calendar">← Agenda</a></p><h1>Calendários</h1>)"
                      R"(<p class="lead">Veja todos os seus calendários numa só agenda. Tudo é somente leitura: o )"
                      R"(Tallyroom nunca cria, muda ou apaga eventos. Endereços, senhas e tokens ficam cifrados neste )"
                      R"(Mac.</p>)");
  // Without connections a sentence pointing to the cards below replaces the list, which avoids an
  // empty ul.
  Html mine = connections.empty()
                  ? trusted(R"(<p class="empty">Nenhum calendário ainda. Escolha um abaixo.</p>)")
                  : html::format(R"(<ul class="plain conns">{}</ul>)", connection_rows(connections, session.csrf));
  body += html::format(R"(<section class="panel" aria-labelledby="mine-h"><h2 id="mine-h">Seus calendários</h2>{})"
                       R"(</section>)",
                       mine);
  // The refusal is handed to the cards only; the rows above are drawn from the stored connections
  // either way.
  body += html::format(R"(<section aria-labelledby="add-h"><h2 id="add-h">Adicionar calendário</h2>)"
                       R"(<ul class="provs">{}</ul></section>)",
                       cards(session.csrf, host_mode, google, microsoft, refused));
  // ok and error go to the frame and not into body, so the body is the same with or without a
  // message.
  ui::PageFrame frame = ui::signed_in("Calendários", session, banner, ok, error);
  frame.address = "/calendar/connections";
  return ui::layout(frame, body);
}

}  // namespace calendar_ui
