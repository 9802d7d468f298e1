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

}  // namespace testsupport::seed
