// What an App is made of (AppParts): the start fills it (boot::build), and so does the test
// support. Only they include this header; every other file takes the App whole (app.hpp).
#pragma once

#include <memory>

#include "app/app.hpp"
#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "core/config.hpp"
#include "outbound/outbound.hpp"
#include "providers/calendar/events.hpp"
#include "providers/llm.hpp"
#include "providers/speech.hpp"
#include "providers/storage.hpp"
#include "store/db.hpp"

namespace app {

// Everything an App is made of, given whole at its construction: the start fills it
// (boot::build), and so does the test support.
struct AppParts {
  // What requests to other servers go through (boot::outbound); the providers hold copies of its
  // client.
  outbound::Outbound outbound;
  core::Config config;
  // The writing connection of the database, migrated.
  db::Connection conn;
  std::shared_ptr<const base::Clock> clock;
  crypto::Key key{};
  providers::storage::Storage storage;
  providers::speech::Speech speech;
  providers::llm::Llm llm;
  providers::calendar::CalendarSettings calendar;
  // Measures the room left on the file system of a directory (Database::room).
  db::RoomMeasure room = db::free_room;
  // False when the start found the search index damaged and could not make it again
  // (search::mend_index).
  bool search_on = true;
  // The features' caches, empty (boot::make_caches).
  std::shared_ptr<calendars::EventCache> calendar_cache{};
};

}  // namespace app
