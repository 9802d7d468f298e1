/*
 * Connects a new calendar to the session's owner. `add_connection` makes the checks that need no
 * network first, then reads the feed or signs in to the account, and only what answered reaches
 * `store`, which seals the private fields and inserts the row. A feed's row has no user name,
 * secret or collections; a CalDAV row has all three. Form refusals carry, through `about`, the
 * name of the field they concern, where there is one.
 */
#include "calendars/add.hpp"

#include "base/json.hpp"

#include "calendars/calendars.hpp"
#include "domain/text.hpp"
#include "providers/calendar/caldav.hpp"
#include "providers/calendar/connection_fetch.hpp"
#include "runtime/context.hpp"

using base::AppError;
using base::Result;

namespace calendars {

namespace {

// The first three limits count bytes and the label's counts characters: 80 accented letters fit,
// though they can take 160 bytes in UTF-8.
constexpr std::size_t kMaxAddressBytes = 2048;
constexpr std::size_t kMaxUserBytes = 320;
constexpr std::size_t kMaxPasswordBytes = 512;
constexpr std::size_t kMaxLabelChars = 80;

// ?11 fills both `synced_at` and `created_at`: the network check that came before the insert
// counts as the first sync.
constexpr std::string_view kInsert =
    "INSERT INTO calendar_connections (id, owner_id, kind, label, color, account, address_cipher, username_cipher, "
    "secret_cipher, collections_cipher, synced_at, created_at)\n"
    "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)";

// True when the text holds a Unicode White_Space character; bytes that are not UTF-8 are not.
bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence's length: 0xC3 shifted right by 5 is 6, so two bytes. A
    // stray continuation byte gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) ok = false;
      // Each continuation byte adds six bits: for C2 A0 the lead leaves 2, and 2 shifted by 6 with
      // 0x20 added makes U+00A0.
      cp = (cp << 6) | (t & 0x3F);
    }
    if (!ok) {
      // Steps one byte, not the whole claimed length, so a space right after a broken lead byte is
      // still found.
      ++i;
      continue;
    }
    if (domain::text::is_white_space(cp)) return true;
    i += n;
  }
  return false;
}

// A blank label takes the fallback, cut to the label's 80 characters (a user name may be longer);
// any other goes through the one-line rules.
Result<std::string> label_or(std::string_view label, std::string_view fallback) {
  if (domain::text::trim(label).empty()) return domain::text::first_chars(fallback, kMaxLabelChars);
  return domain::text::required_line(label, "o nome", kMaxLabelChars);
}

// The row's values still in plain text, on their way into `store`, which does the sealing. An
// absent optional is stored as a default `db::Value`, not as sealed empty text.
struct Sealed {
  std::string kind;
  std::string label;
  std::string address;
  std::optional<std::string> username;
  std::optional<std::string> secret;
  std::optional<std::string> collections;
};

Result<std::string> store(core::Store app, const core::Session& session, const std::string& id, const std::string& now,
                          const Sealed& row) {
  auto conn = app.conn();
  // `todays_items` keeps its list under this same account key, so the new connection has to be
  // announced as a change to it.
  conn.changes(kept::Key::account(session.id));
  // The colour is chosen and the row inserted on the one `conn` held throughout.
  const int color = TRY(next_color(conn, session.id));
  auto seal_optional = [&](std::string_view field, const std::optional<std::string>& text) -> Result<db::Value> {
    if (!text) return db::Value();
    return db::Value(TRY(seal(app, id, field, *text)));
  };
  // Sealing takes the connection's id and the field's name, which is why the id is made before the
  // row exists.
  db::Value address(TRY(seal(app, id, "address", row.address)));
  db::Value username = TRY(seal_optional("username", row.username));
  db::Value secret = TRY(seal_optional("secret", row.secret));
  db::Value collections = TRY(seal_optional("collections", row.collections));
  TRY(conn->execute(kInsert, {id, session.id, row.kind, row.label, color, row.username, address, username, secret,
                              collections, now}));
  TRY_VOID(app::audit(conn, session.id, std::nullopt, "calendar.connected", row.kind, now));
  return id;
}

}  // namespace

Result<std::string> collections_json(const std::vector<providers::calendar::Collection>& found) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : found) list.push_back({{"name", c.name}, {"url", c.url}});
  // `dump` throws on text that is not valid UTF-8, and these names come from the account's server;
  // the catch turns that into an error result. An empty list gives "[]".
  try {
    return list.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(AppError::internal(e.what()));
  }
}

Result<std::string> add_connection(Calendars app, const core::Session& session, const NewConnection& form) {
  if (TRY(count(app, session)) >= MAX_CONNECTIONS)
    return std::unexpected(AppError::invalid(std::string(TOO_MANY_CONNECTIONS)));
  if (form.kind != "caldav" && form.kind != "ics")
    return std::unexpected(AppError::invalid("Escolha um tipo de calendário."));
  // From here on the normalised form is used for the duplicate check, the fetch and the stored row
  // alike.
  std::string address = providers::calendar::normalize_address(form.address);
  if (address.empty() || address.size() > kMaxAddressBytes || has_white_space(address))
    return std::unexpected(
        AppError::invalid("Cole o endereço completo do calendário, começando com https:// ou webcal://.")
            .about("address"));
  if (TRY(already_added(app, session, address, form.username)))
    return std::unexpected(AppError::invalid("Esse calendário já está conectado.").about("address"));
  const std::string id = app::new_id();
  const std::string now = app.now_stamp();
  const outbound::FetchSettings fetch = providers::calendar::fetch_settings(app.calendar, app.outbound);

  if (form.kind == "ics") {
    // Checked before the feed is read, so a bad label costs no request.
    std::string label = TRY(about_field(label_or(form.label, "Calendário"), "label"));
    if (auto checked = providers::calendar::check_feed(fetch, address); !checked)
      return std::unexpected(provider_problem("Não consegui ler esse link", checked.error()).about("address"));
    return store(app, session, id, now, Sealed{form.kind, std::move(label), address, {}, {}, {}});
  }

  std::string user = domain::text::line(form.username);
  // Decides which field the refusal names: with both user name and password wrong, it is the user
  // name.
  const bool user_fits = !user.empty() && user.size() <= kMaxUserBytes;
  if (!user_fits || form.password.empty() || form.password.size() > kMaxPasswordBytes)
    return std::unexpected(
        AppError::invalid("Informe o usuário e a senha de app da conta.").about(user_fits ? "password" : "username"));
  auto found = providers::calendar::discover_calendars(fetch, address, user, form.password);
  if (!found) {
    // A server that turns the account away is about the password; any other failure, the address.
    const bool refused = found.error().status == 401 || found.error().status == 403;
    return std::unexpected(provider_problem("Não consegui entrar nessa conta CalDAV", found.error())
                               .about(refused ? "password" : "address"));
  }
  // Without a label the account is shown under its user name.
  std::string label = TRY(about_field(label_or(form.label, user), "label"));
  std::string collections = TRY(collections_json(*found));
  return store(app, session, id, now,
               Sealed{form.kind, std::move(label), address, user, form.password, std::move(collections)});
}

}  // namespace calendars
