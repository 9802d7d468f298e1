// What the App gives each feature that uses more of it than the store (app.hpp).
#include "app/app.hpp"
#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "notes/generation.hpp"
#include "notes/transcription.hpp"
#include "recording/audio_links.hpp"
#include "recording/capture.hpp"
#include "runtime/context.hpp"
#include "upkeep/backups.hpp"
#include "upkeep/deletion.hpp"

namespace app {

// Puts together each feature's object from the App's own members at every call and returns it by
// value, so nothing is stored here. The braces match by position: their order must follow what
// each feature's type expects.
auth::Accounts App::accounts() { return {store(), context, limiter, device_key, config}; }

// `disk` is dereferenced here and in copies(), so it must be set before either runs.
capture::Recorder App::recorder() { return {store(), storage, limiter, wake, *disk}; }

audio_links::Links App::links() { return {store(), url_key, storage}; }

backups::Copies App::copies() { return {store(), config.data_dir, *disk}; }

// Built on copies(), so it needs `disk` set too.
jobs::Deletion App::deletion() { return {copies(), storage, wake}; }

jobs::Transcriber App::transcriber() { return {store(), storage, speech, wake}; }

jobs::Generator App::generator() { return {store(), llm}; }

calendars::Calendars App::calendars() { return {store(), calendar, calendar_cache, outbound, context.reading()}; }

}  // namespace app
