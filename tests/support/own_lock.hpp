// A lock of the test's own for a connection that no Database holds (a file the test opened beside
// the App's, a scratch database), so that it is handed to the functions that take the locked
// connection the way the server hands its own: under a lock actually held.
//
//   testsupport::OwnLock own;
//   auto conn = db::open(file);
//   search::reindex(own.hold(*conn), meeting_id);
#pragma once

#include <mutex>

#include "core/database.hpp"
#include "store/db.hpp"

namespace testsupport {

class OwnLock {
 public:
  // The connection under this lock until the guard goes away; waits while another guard of it lives.
  core::LockedConn hold(db::Connection& c) { return core::LockedConn(std::unique_lock(mutex_), c); }

 private:
  std::mutex mutex_;
};

}  // namespace testsupport
