// The shared state of the process, above every feature: made whole by the start, it holds what the
// features make and gives each what it uses (the store, or the struct its feature declares).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/error.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/limiter.hpp"
#include "core/meeting.hpp"
#include "core/notifier.hpp"
#include "core/store.hpp"
#include "domain/status.hpp"
#include "domain/time.hpp"
#include "outbound/http.hpp"
#include "outbound/outbound.hpp"
#include "store/db.hpp"

namespace runtime {
class Context;
}  // namespace runtime
namespace app {
struct AppParts;
}  // namespace app

// The providers the App holds, each declared by its own header (which a file that uses one
// includes).
namespace providers::storage {
class Storage;
}
namespace providers::speech {
struct Speech;
}
namespace providers::llm {
struct Llm;
}
namespace providers::calendar {
struct CalendarSettings;
}

// What the modules keep in memory, each declared by its module.
namespace calendars {
class EventCache;
}
namespace disk {
class Report;
}

// What each feature uses of the App beyond the store, each declared by its feature's header.
namespace auth {
struct Accounts;
}
namespace capture {
struct Recorder;
}
namespace audio_links {
struct Links;
}
namespace backups {
struct Copies;
}
namespace jobs {
struct Deletion;
struct Transcriber;
struct Generator;
}  // namespace jobs
namespace calendars {
struct Calendars;
}
namespace app {

// The shared state of the process. Everything is given at construction and nothing is replaced
// afterwards: the fields are const, save the parts that keep their own lock (the database, the
// limiter, the wake-up, the caches behind their pointers, the disk report) and whether search
// works (search_on).
struct App {
  // Made of `parts` (app_parts.hpp), which the start fills.
  App(runtime::Context& context, AppParts parts);
  App(const App&) = delete;
  ~App();

  // The database's connections under its lock rule (database.hpp).
  core::LockedConn conn() { return database.conn(); }
  core::LockedConn read() { return database.read(); }
  // What is kept in memory of the database's reads and of the answers drawn from them (kept.hpp).
  kept::Memory& kept() { return database.kept(); }
  // The clock's instant in the stored form (UTC, milliseconds, "Z").
  std::string now_stamp() const;
  domain::time::Instant now() const { return clock->now(); }
  // What most features take of it (store.hpp): each is given it by name, `app.store()`.
  core::Store store() { return core::Store{database, *clock, key, search_on}; }
  // What the features that use more take of it, each the struct its feature's header declares
  // (gives.cpp): logins and sign-ups, recording, the signed audio links, the automatic copies,
  // deletions, transcription, generation, and the calendars.
  auth::Accounts accounts();
  capture::Recorder recorder();
  audio_links::Links links();
  backups::Copies copies();
  jobs::Deletion deletion();
  jobs::Transcriber transcriber();
  jobs::Generator generator();
  calendars::Calendars calendars();

  // The threads its work runs on (context.hpp); it outlives the App.
  runtime::Context& context;
  // What requests to other servers go through, made from the context (outbound.hpp). Declared
  // before the providers that hold copies of its client: its transfers end after them.
  const outbound::Outbound outbound;
  const core::Config config;
  const std::shared_ptr<const base::Clock> clock;
  const crypto::Key key;
  const crypto::Key url_key;
  // Signs the device cookies that logins leave on browsers (auth.hpp).
  const crypto::Key device_key;

 private:
  // The providers themselves, made whole from the parts (app.cpp), so that this header names
  // their types alone. Declared after `outbound`: they go before it.
  struct Providers;
  const std::unique_ptr<const Providers> providers_;

 public:
  // The providers (providers/storage.hpp, speech.hpp, llm.hpp, calendar/events.hpp), held by
  // providers_ for as long as the App.
  const providers::storage::Storage& storage;
  const providers::speech::Speech& speech;
  const providers::llm::Llm& llm;
  const providers::calendar::CalendarSettings& calendar;
  core::Limiter limiter;
  core::Notifier wake;
  // False while search does not work (Store::search_on): when the start found the search index
  // damaged and could not make it again (search::mend_index), or once a deletion dropped it,
  // until it is made again. Searches are then refused with a sentence of their own.
  std::atomic<bool> search_on;
  // The agenda's calendar reads (calendars/cache.hpp), behind a lock of its own. What is kept of
  // the database's reads is the database's (kept()).
  const std::shared_ptr<calendars::EventCache> calendar_cache;
  // What failed for lack of room on the disk, and how the automatic copies fare (core/disk.hpp).
  // Made before the database, which tells it of the writes refused for lack of room.
  const std::unique_ptr<disk::Report> disk;
  // The writing connection, the readers, what is kept of their reads and the room measure.
  core::Database database;
};

}  // namespace app
