// Rows the tests start from, written in one place so that a change of the schema touches this
// file only. A statement that fails fails the test.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/db.hpp"

namespace testsupport::seed {

// A user with the password hash 'h'; the e-mail is {id}@example.com and the display name the id
// unless given.
void user(db::Connection& c, const std::string& id, std::string_view now, const std::string& email = "",
          const std::string& display_name = "");

// A manual draft meeting of the owner in UTC, created at `now`; its new id.
std::string meeting(db::Connection& c, const std::string& owner_id, const std::string& title, std::string_view now);

// A typed attendee of the meeting (owned by the meeting's owner), with the consent confirmed at
// `now` when `consent`.
void attendee(db::Connection& c, const std::string& meeting_id, const std::string& name, bool consent,
              std::string_view now);

// A user "ana" with two meetings in the search index ("Orçamento anual" and "Plano de vendas"),
// grown by `filler` audit rows of 2,000 bytes each (which no start reads); the write-ahead log
// is then truncated, so the database is all in its one file.
void grown_database(db::Connection& c, int filler);

}  // namespace testsupport::seed
