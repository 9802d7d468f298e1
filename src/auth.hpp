// Accounts: sessions, login, logout, sign-up and the host app's embedded session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db.hpp"
#include "error.hpp"

struct App;

// The signed-in user, as the session cookie resolves it.
struct Session {
  std::string id;  // the user id; every owner filter uses it
  std::string email;
  std::string display_name;
  std::string timezone;
  std::string csrf;
  bool delete_audio_after_transcript = false;
  std::optional<std::int64_t> retention_days;
};

namespace auth {

// The address of the host app's single local user. Sign-up refuses it and every other
// address under ".local"; the layout hides the logout entry for it.
inline constexpr std::string_view LOCAL_USER_EMAIL = "voce@tallyroom.local";

// A session lives this long from its creation; the cookie carries the same Max-Age.
inline constexpr std::int64_t SESSION_SECONDS = 43200;

// The signed-in user of a raw session token: Unauthenticated when no session has the token's
// hash, SessionExpired when its expiry does not parse or is not later than the clock's instant.
// Never writes. Takes the connection lock itself.
Result<Session> session(App& app, std::string_view token);

// Checks the e-mail (as typed) and password and creates a session; returns its raw token.
// The rate limits count attempts before the database is read: "login-client:{client}" (30 per
// 600 s) every one, then "login:{e-mail}" (8 per 600 s) those the first let through. Invalid
// "E-mail ou senha não conferem." for an unknown e-mail (after the same Argon2 work as a known
// one) or a wrong password. The Argon2 work runs outside the connection lock, on the hashing
// lane in the client's turn (lanes::hashing); a request whose client left before its turn came
// (fiber::Cancel) ends with a conflict that no one reads. Purges sessions that expired more than
// 7 days ago and writes the "session.created" audit row.
Result<std::string> login(App& app, std::string_view email, std::string_view password, std::string_view client_key);

// Deletes the session of the raw token; a missing session is a success.
Result<void> logout(App& app, std::string_view token);

// Creates an account from the form fields as typed and returns the new user id, with the
// new-user defaults and the "account.created" audit row, all in one transaction. Checks, in
// order: e-mail, not under ".local", name, time zone, password length; then hashes the
// password (outside the connection lock, on the hashing lane in `client_key`'s turn, as login
// does) and refuses a used e-mail (Conflict).
Result<std::string> signup(App& app, std::string_view email, std::string_view name, std::string_view password,
                           std::string_view timezone, std::string_view client_key = "local");

// Inserts the three default templates and the folder "Notas" for the owner, created at `now`.
// Opens no transaction of its own. Requires: the connection lock is held.
Result<void> seed_defaults(db::Connection& c, std::string_view owner_id, std::string_view now);

// The id of the user whose e-mail equals the text (compared without case), or nothing.
// Requires: the connection lock is held.
Result<std::optional<std::string>> query_user_by_email(db::Connection& c, std::string_view email);

// Signs the host app's local user in: creates that user with the new-user defaults on first use
// (audit detail "embedded"), then a session without purge or audit; returns its raw token.
Result<std::string> embedded_session(App& app);

}  // namespace auth
