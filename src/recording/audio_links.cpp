/*
 * Turns a stored audio chunk into a short-lived download token and a token back into audio. The
 * link call finds the chunk's row for the owner and signs its id together with the user and an
 * expiry. The fetch call checks that token, reads the row again, gets the sealed object from
 * storage and opens it. Since the row is read afresh, a deletion after signing takes effect at
 * once.
 */
#include "recording/audio_links.hpp"

#include <fmt/format.h>

#include "core/auth.hpp"
#include "core/meeting.hpp"
#include "domain/text.hpp"
#include "providers/storage.hpp"
#include "recording/capture.hpp"

using base::Result;

namespace audio_links {

namespace {

// The offset counts only rows whose audio is kept, so positions shift after a deletion: with seq 0
// deleted and 1 and 2 kept, index 0 gives seq 1.
constexpr std::string_view kKeptChunk =
    "SELECT id FROM audio_chunks WHERE meeting_id = ?1 AND owner_id = ?2 AND audio_deleted_at IS NULL ORDER BY seq "
    "LIMIT 1 OFFSET ?3";

constexpr std::string_view kChunkObject =
    "SELECT a.object_key, a.content_type FROM audio_chunks a JOIN meetings m ON m.id = a.meeting_id WHERE a.id = ?1 "
    "AND a.owner_id = ?2 AND m.status <> 'deleting' AND a.audio_deleted_at IS NULL";

}  // namespace

std::int64_t unix_seconds(domain::time::Instant at) {
  return std::chrono::floor<std::chrono::seconds>(at).time_since_epoch().count();
}

std::string make_token(const crypto::Key& url_key, std::int64_t expires, std::string_view user_id,
                       std::string_view chunk_id) {
  const std::string payload = fmt::format("{}|{}|{}", expires, user_id, chunk_id);
  return fmt::format("{}.{}", crypto::base64url_encode(crypto::bytes_of(payload)),
                     crypto::sign_bytes(url_key, payload));
}

std::optional<std::string> verify(const crypto::Key& url_key, std::string_view token, std::int64_t now,
                                  std::string_view user_id) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = crypto::base64url_decode(token.substr(0, dot));
  // The signature covers the decoded payload bytes and is checked before any field is parsed.
  if (!payload || !crypto::verify_signature(url_key, *payload, token.substr(dot + 1))) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(payload->data()), payload->size());
  if (!domain::text::is_valid_utf8(text)) return std::nullopt;
  const auto first = text.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('|', first + 1);
  // Exactly two separators are accepted, so the three fields can be split in only one way.
  if (second == std::string_view::npos || text.find('|', second + 1) != std::string_view::npos) return std::nullopt;
  auto expires = domain::text::parse_signed(text.substr(0, first));
  // The expiry second itself still works: a token made at 1000 expires at 1300, passes at 1300 and
  // is refused at 1301.
  if (!expires || *expires < now) return std::nullopt;
  if (text.substr(first + 1, second - first - 1) != user_id) return std::nullopt;
  return std::string(text.substr(second + 1));
}

Result<std::string> link(Links links, const core::Session& session, std::string_view meeting_id, std::int64_t index) {
  std::string chunk_id;
  {
    auto c = links.conn();
    core::Meeting m = TRY(app::meeting_for(c, session.id, meeting_id));
    auto row = TRY(c->query_opt(kKeptChunk, {m.id, session.id, std::max<std::int64_t>(index, 0)}));
    if (!row) return std::unexpected(base::AppError::not_found());
    chunk_id = row->text(0);
  }
  return make_token(links.url_key, unix_seconds(links.now()) + kLifetimeSeconds, session.id, chunk_id);
}

Result<Download> fetch(Links links, const core::Session& session, std::string_view token) {
  const auto refused = [] { return std::unexpected(base::AppError::not_found()); };
  auto chunk_id = verify(links.url_key, token, unix_seconds(links.now()), session.id);
  if (!chunk_id) return refused();
  Result<std::optional<db::Row>> row = links.conn()->query_opt(kChunkObject, {*chunk_id, session.id});
  if (!row || !*row) return refused();
  const std::string key = (*row)->text(0);
  auto sealed = links.storage.get(key);
  if (!sealed) return refused();
  // The label must equal the one the upload sealed with, so an object sealed for another chunk id
  // does not open here.
  auto audio = crypto::open(links.key, capture::chunk_seal_label(*chunk_id), *sealed);
  if (!audio) return refused();
  return Download{(*row)->text(1), std::move(*audio)};
}

}  // namespace audio_links
