// Signed audio links: the owner of a meeting downloads a stored chunk through a short-lived,
// self-contained token ("{base64url payload}.{hex HMAC}", payload "{expiry}|{user id}|{chunk id}")
// signed with the signed-URL key (Links::url_key). Nothing is stored for a token; it works for its user
// until it expires, the chunk's audio is deleted or the meeting enters deletion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/error.hpp"
#include "core/store.hpp"
#include "domain/time.hpp"

namespace core {
struct Session;
}  // namespace core
namespace providers::storage {
class Storage;
}  // namespace providers::storage

namespace audio_links {

// What the links use beyond the store: the key that signs them and where the audio is kept. The
// start fills it from the App (App::links).
struct Links : core::Store {
  const crypto::Key& url_key;
  const providers::storage::Storage& storage;
};

// How long a link works after it was made.
inline constexpr std::int64_t kLifetimeSeconds = 300;

// Whole Unix seconds of an instant.
std::int64_t unix_seconds(domain::time::Instant at);

// The token for a chunk of the user, valid until `expires` (Unix seconds).
std::string make_token(const crypto::Key& url_key, std::int64_t expires, std::string_view user_id,
                       std::string_view chunk_id);

// The chunk id of a token whose signature holds, whose expiry is not before `now` (Unix seconds)
// and whose user is `user_id`; nothing otherwise (a malformed token included).
std::optional<std::string> verify(const crypto::Key& url_key, std::string_view token, std::int64_t now,
                                  std::string_view user_id);

// A token for the meeting's kept chunk at `index` (0-based over the chunks whose audio is kept,
// in sequence order; a negative index counts as 0), valid for 300 s from the store's clock.
// NotFound for a meeting that is not the owner's or is being deleted, and for no chunk there.
base::Result<std::string> link(Links links, const core::Session& session, std::string_view meeting_id,
                               std::int64_t index);

// The opened audio of a chunk and its stored media type.
struct Download {
  std::string content_type;
  crypto::Bytes audio;
};

// The audio a token names, for the signed-in user. Every refusal (bad token, expired, another
// user, audio or meeting gone, storage or seal failure) is NotFound, so nothing tells which.
base::Result<Download> fetch(Links links, const core::Session& session, std::string_view token);

}  // namespace audio_links
