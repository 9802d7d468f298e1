// The answers of raw connections as the server tests read them: a crowd's, kept as they come,
// and the status of one.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace testsupport {

// The answers of connections whose requests have been sent, kept as they come: each connection
// without one yet is looked at briefly whenever they are counted.
class Answers {
 public:
  explicit Answers(const std::vector<std::unique_ptr<RawConnection>>& connections)
      : connections_(connections), answers_(connections.size()) {}
  // How many have been answered by now.
  std::size_t count() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < answers_.size(); ++i) {
      if (!answers_[i]) answers_[i] = connections_[i]->read_response(std::chrono::milliseconds(5));
      if (answers_[i]) ++n;
    }
    return n;
  }
  // The answer of connection i, when it has come.
  const std::optional<std::string>& operator[](std::size_t i) const { return answers_[i]; }
  std::size_t size() const { return answers_.size(); }

 private:
  const std::vector<std::unique_ptr<RawConnection>>& connections_;
  std::vector<std::optional<std::string>> answers_;
};

// The status of an answer ("HTTP/1.1 303 See Other" gives 303); 0 for none.
inline int status_of(const std::optional<std::string>& answer) {
  if (!answer || answer->size() < 12) return 0;
  return std::atoi(answer->substr(9, 3).c_str());
}

}  // namespace testsupport
