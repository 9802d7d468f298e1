// Rows a test stores straight in a running server's database, as the server's own forms write
// them: a signed-in person (a crowd of sign-ups through the form would hash a password each) and a
// calendar feed sealed with the data key the test gave the server.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.hpp"
#include "domain/time.hpp"
#include "support/support.hpp"

namespace testsupport {

// 32 zero bytes: the data key of the servers whose feeds a test stores (TALLYROOM_DATA_KEY), so
// that it can seal a feed's address as the server does.
inline constexpr std::string_view kFeedDataKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The environment of a server whose feeds a test stores (store_feed), which may read them on this
// machine; `more` beside it.
inline std::map<std::string, std::string> feed_server_env(std::map<std::string, std::string> more = {}) {
  more.emplace("TALLYROOM_DATA_KEY", std::string(kFeedDataKey));
  more.emplace("TALLYROOM_CALENDAR_ALLOW_PRIVATE", "1");
  return more;
}

// That environment for a test that holds its feeds: their reads wait as long as a read may. One
// that timed out would answer its page and free its place before the test looks, which on a loaded
// machine takes longer than the usual 15 s.
inline std::map<std::string, std::string> held_feeds_env(std::map<std::string, std::string> more = {}) {
  more.emplace("TALLYROOM_CALENDAR_TIMEOUT_MS", "120000");
  return feed_server_env(std::move(more));
}

// A person made in the server's database, signed in for a day, in São Paulo's zone; her id is
// "user-" and the part of `email` before the @.
inline Person stored_person(const ServerProcess& server, const std::string& email) {
  const std::string id = "user-" + email.substr(0, email.find('@'));
  const auto now = std::chrono::system_clock::now();
  Person p{crypto::random_token(32), "csrf-" + id};
  ServerDb db(server);
  db.run(
      "INSERT INTO users (id, email, display_name, password_hash, timezone, created_at) "
      "VALUES (?1, ?2, 'Pessoa', 'h', 'America/Sao_Paulo', ?3)",
      {id, email, domain::time::stamp(now)});
  db.run("INSERT INTO auth_sessions (token_hash, user_id, csrf, created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5)",
         {crypto::sha256_hex(p.token), id, p.csrf, domain::time::stamp(now),
          domain::time::stamp(now + std::chrono::hours(24))});
  return p;
}

// A feed connection of the person of `email` reading `url`, stored as the add form stores one,
// its address sealed with kFeedDataKey.
inline void store_feed(const ServerProcess& server, const std::string& email, const std::string& url,
                       const std::string& label = "Agenda") {
  static std::atomic<int> feeds = 0;
  ServerDb db(server);
  const std::string owner = db.row("SELECT id FROM users WHERE email = ?1", {email}).text(0);
  const std::string id = fmt::format("feed-{}-{}", owner, feeds++);
  auto key = crypto::decode_key(kFeedDataKey).value();
  auto sealed = crypto::seal(key, fmt::format("calendar-connection:{}:address", id), crypto::bytes_of(url)).value();
  db.run(
      "INSERT INTO calendar_connections (id, owner_id, kind, label, color, address_cipher, created_at) "
      "VALUES (?1, ?2, 'ics', ?3, 4, ?4, '2026-01-01T00:00:00.000Z')",
      {id, owner, label, db::Value(sealed)});
}

}  // namespace testsupport
