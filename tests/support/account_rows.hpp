// What the account tests share (core/auth_test.cpp in process, routes/accounts_test.cpp against
// the real server): the password their people sign up with, and counts of rows.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "app/app.hpp"
#include "store/db.hpp"

namespace testsupport {

inline const std::string kPassword = "correct horse battery";

inline std::int64_t count(db::Connection& c, const std::string& sql, std::initializer_list<db::Value> params = {}) {
  auto row = c.query_one(sql, params);
  return row ? row->i64(0) : -1;
}

inline std::int64_t count(app::App& app, const std::string& sql, std::initializer_list<db::Value> params = {}) {
  auto c = app.conn();
  return count(*c, sql, params);
}

}  // namespace testsupport
