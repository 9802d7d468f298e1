// Accounts: sessions, login, logout, sign-up and the host app's embedded session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
