// The demonstration data of `tallyroom seed`: three accounts and their meetings, made offline
// through the same service functions the pages call, acting as the demo users through sessions
// of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"

namespace app {
struct App;
}  // namespace app

namespace seed {

// The demo accounts, in the order of the ready line.
struct Account {
  std::string_view email;
  std::string_view name;
};
inline constexpr Account kFirst{"marina@tallyroom.example", "Marina Costa"};
inline constexpr Account kSecond{"rafael@tallyroom.example", "Rafael Lima"};
inline constexpr Account kThird{"camila@tallyroom.example", "Camila Rocha"};
inline constexpr std::string_view kTimezone = "America/Sao_Paulo";

// The second account's note, which no one else may open or find.
inline constexpr std::string_view kPrivateTitle = "Conselho — preparo só para Rafael";

// The token of the first account's expired session: presented as the session cookie, it meets
// the expired-session answer.
inline constexpr std::string_view kExpiredToken = "expired-demo-session";

inline constexpr std::string_view kReady =
    "Seed pronto. Entre como {}, {} ou {} com a senha de TALLYROOM_SEED_PASSWORD.";
inline constexpr std::string_view kAlreadyDone = "Seed já aplicado. Nada mudou.";

// One person at a demo meeting.
struct Attendee {
  std::string name;
  std::string email;
};

// One recorded demo meeting.
struct Demo {
  std::optional<std::string> template_name;  // a template of the account, by name
  std::string title;
  std::vector<Attendee> attendees;
  std::string rough_notes;
  std::int64_t days_before = 0;  // the start: now minus this many whole days
  std::int64_t chunks = 0;       // audio chunks uploaded before the stop
};

// Invalid "Defina TALLYROOM_SEED_PASSWORD com pelo menos 12 caracteres." unless the password has
// 12 characters or more (code points, not bytes). Text that is not UTF-8 counts as empty.
base::Result<void> check_password(std::string_view password);

// The configuration with the offline providers (speech, language model and calendar "fake") and
// the local object store (the S3 settings dropped).
core::Config offline(core::Config config);

// A session of the user with that e-mail, through a new session row (CSRF 'seed', 300 s), as a
// request with its cookie would resolve it. NotFound without such a user.
base::Result<core::Session> user(app::App& app, std::string_view email);

// One demo meeting of the session's account, driven from creation to the stop of its recording:
// attendees with consent, rough notes, the capture and its chunks through the upload checks.
// Returns the meeting id; its transcription job is queued.
base::Result<std::string> seed_demo(app::App& app, const core::Session& session, const Demo& demo);

// The whole seed on a built App: the line to print, the ready line or, when the first account
// exists already, kAlreadyDone with nothing changed. Not one transaction: a failure keeps what
// was made before it.
base::Result<std::string> run(app::App& app, std::string_view password);

}  // namespace seed
