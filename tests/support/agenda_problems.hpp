// An agenda's problems as the tests compare them: (the label of their connection, sentence) pairs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "calendars/calendars.hpp"

namespace testsupport {

using Problems = std::vector<std::pair<std::string, std::string>>;

// The agenda's problems in order; a problem of a connection the agenda does not hold is labelled
// "?" and its id.
inline Problems labelled(const calendars::Agenda& a) {
  Problems out;
  for (const calendars::ConnectionProblem& p : a.problems) {
    const calendars::Connection* c = a.connection(p.connection_id);
    out.emplace_back(c ? c->label : "?" + p.connection_id, p.sentence);
  }
  return out;
}

}  // namespace testsupport
