// A zone of the system's zone database by its name, as the iCalendar tests read times in it.
#pragma once

#include <cctz/time_zone.h>
#include <gtest/gtest.h>

namespace testsupport {

// The zone; a name the database lacks fails the test and gives UTC.
inline cctz::time_zone zone(const char* name) {
  cctz::time_zone z;
  EXPECT_TRUE(cctz::load_time_zone(name, &z)) << name;
  return z;
}

}  // namespace testsupport
