// Accounts: sessions, login, logout, sign-up and the host app's embedded session.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/database.hpp"
#include "core/kept.hpp"
#include "core/store.hpp"
#include "domain/address.hpp"
#include "store/db.hpp"

namespace runtime {
class Context;
}  // namespace runtime

namespace core {

class Limiter;
struct Config;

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

}  // namespace core

namespace auth {

// The address of the host app's single local user. Sign-up refuses it and every other
// address under ".local"; the layout hides the logout entry for it.
inline constexpr std::string_view LOCAL_USER_EMAIL = "voce@tallyroom.local";

// A session lives this long from its creation; the cookie carries the same Max-Age.
inline constexpr std::int64_t SESSION_SECONDS = 43200;

// A device cookie is good for this long from its issue; the cookie carries the same Max-Age.
inline constexpr std::int64_t DEVICE_SECONDS = 7776000;

// What logins and sign-ups use beyond the store: the runtime's hashing lane and its room (the
// context), the limits on tries, the key that signs device cookies, and the configuration (the
// host user's time zone). The start fills it from the App (App::accounts).
struct Accounts : core::Store {
  runtime::Context& context;
  core::Limiter& limiter;
  const crypto::Key& device_key;
  const core::Config& config;
};

// Who asks to log in or sign up, as the request tells (routes/helpers.hpp: client_of,
// device_from).
struct Caller {
  std::string_view client = "local";  // the client key
  std::string_view via{};             // the trusted proxy it came through; empty when none
  // Where its address stands among those who share the server (http::Client::path).
  std::span<const std::string> path{};
  std::optional<std::string_view> device{};  // the device cookie it carries
};

// A login that went through.
struct SignedIn {
  std::string token;  // the new session's raw token
  // The device cookie to leave on the browser: the one it carried for this account, issued anew,
  // or a new one.
  std::string device;
};

// The signed-in user of a raw session token: Unauthenticated when no session has the token's
// hash, SessionExpired when its expiry does not parse or is not later than the clock's instant.
// A session found is kept (kept::Memory, by the token's hash) until its expiry, while neither its
// row nor its account's changes; `on`, when given, gains what the answer holds by. Never writes.
// Takes the connection lock itself.
base::Result<core::Session> session(core::Store store, std::string_view token, kept::Basis* on = nullptr);

// Checks the e-mail (as typed) and password and creates a session; returns its raw token and the
// device cookie of the browser.
//
// A device cookie is what a browser got from an earlier login to this account (or its sign-up),
// signed with a key of the data key's over the account's id, its nonce and its end, each field
// written with its length: its holder is a returning person. A cookie of another account, of an
// account deleted since or of an e-mail signed up again, one signed with another key, one whose
// time is over, or one not in the form issued counts as none. The holder's login counts its tries
// by the cookie ("login-device:{nonce}", 8 per 600 s) instead of the e-mail, so that guesses others
// made at the e-mail do not lock its owner out. Until its first wrong password of a window
// ("login-device-miss:{nonce}", 600 s) its hashing takes the turn of the class ahead, keyed by the
// account (its cookies take turns as one), within its address's networks as below, without
// waiting for the pace below: the class ahead and the others take turns, and one account's tries
// together hold a few of its places at most. After it, the cookie's tries wait in their client's
// turn like everyone's.
//
// Everyone else: "login-client:{client}" (30 per 600 s) counts every attempt before the password
// is checked; an e-mail whose "login:{e-mail}" window (8 per 600 s) is spent is refused then too.
// The Argon2 work runs outside the connection lock on the context's hashing lane, in the turn of
// the caller's client, and counts its try of the e-mail as it begins, at a pace that keeps the
// e-mails' table from filling (Pace). The networks of the caller's address (a trusted proxy's
// client in place of the proxy), the widest first, each take their turns there as one holder, one
// piece a round whatever the clients inside (Lane::Turn), so that a person waits about one hashing
// per holder ahead of her, however many addresses they have. What waits there has a room of what
// waiting costs allows (Context::hashing_room), shared by where the logins come from: nobody is
// refused while it has places; once it is full, a newcomer takes the place of the newest login of
// the heaviest network beside hers that holds at least two more than hers (so never a network's
// only login while hers is as heavy), and one whose own network is the heaviest is told the server
// is busy. A turn's wait is let go at its limit (10 s, or the share of the lane that the holders
// waiting when it came take, if longer).
//
// TooManyRequests from the limits. Busy (the server's busy sentence) when the hashing lane's room
// is full and nobody gives way for it, when the account has as many tries waiting as it may, when
// the turn does not come within its limit, when a newcomer takes its place, when the client leaves before
// it (fiber::Cancel) or a stopping server drops it: no try of the e-mail was counted then. Invalid
// "E-mail ou senha não conferem." for an unknown e-mail (after the same Argon2 work as a known
// one) or a wrong password. Writes the "session.created" audit row, then purges sessions that
// expired more than 7 days ago: a purge that fails (a full disk) is logged and leaves the login
// done.
base::Result<SignedIn> login(Accounts accounts, std::string_view email, std::string_view password,
                             const Caller& caller);

// As login, for the client key alone, without a device cookie; the session's raw token.
base::Result<std::string> login(Accounts accounts, std::string_view email, std::string_view password,
                                std::string_view client_key);

// Deletes the session of the raw token; a missing session is a success.
base::Result<void> logout(core::Store store, std::string_view token);

// Creates an account from the form fields as typed and returns the new user id, with the
// new-user defaults and the "account.created" audit row, all in one transaction. Checks, in
// order: e-mail, not under ".local", name, time zone, password length; then hashes the
// password (outside the connection lock, on the hashing lane in the turn of the caller's client,
// Busy as a login without a device cookie is when too much waits) and refuses a used e-mail
// (Conflict).
base::Result<std::string> signup(Accounts accounts, std::string_view email, std::string_view name,
                                 std::string_view password, std::string_view timezone, const Caller& caller = {});

// As signup, and signs the new account in, in the same transaction: a session, its
// "session.created" audit row and a new device cookie. The account is made and signed in, or
// nothing is stored. Counts no try of the login limits: the password was set just now, not
// guessed.
base::Result<SignedIn> signup_signed_in(Accounts accounts, std::string_view email, std::string_view name,
                                        std::string_view password, std::string_view timezone, const Caller& caller);

// Inserts the three default templates and the folder "Notas" for the owner, created at `now`.
// Opens no transaction of its own.
base::Result<void> seed_defaults(const core::LockedConn& conn, std::string_view owner_id, std::string_view now);

// The id of the user whose e-mail equals the text (compared without case), or nothing.
base::Result<std::optional<std::string>> query_user_by_email(const core::LockedConn& conn, std::string_view email);

// Signs the host app's local user in: creates that user with the new-user defaults on first use
// (audit detail "embedded"), then a session without purge or audit; returns its raw token. Busy
// when the hashing of the first use is dropped (the client left, or the server stops).
base::Result<std::string> embedded_session(Accounts accounts);

}  // namespace auth
