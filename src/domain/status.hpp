// Meeting status: its seven values, their stored words and labels, and the one table of moves.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace domain::status {

// The life cycle of a meeting. Usable as an enum (`MeetingStatus::Draft`, `switch`) and carries
// its stored word, label and glyph.
class MeetingStatus {
 public:
  enum Value : std::uint8_t { Draft, Live, Processing, Failed, Review, Published, Deleting };

  constexpr MeetingStatus(Value v) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // The status whose stored word equals `word` exactly; any other text is Internal
  // "unknown meeting status {}".
  static base::Result<MeetingStatus> parse(std::string_view word);

  // The word the `status` column holds ("draft", "live", ...); also the badge class suffix.
  std::string_view word() const;
  // What people read ("Rascunho", "Gravando", ...).
  std::string_view label() const;
  // The decorative glyph of the status badge.
  std::string_view glyph() const;

 private:
  Value value_;
};

// Every status, in order.
inline constexpr std::array<MeetingStatus, 7> ALL = {
    MeetingStatus::Draft,  MeetingStatus::Live,      MeetingStatus::Processing, MeetingStatus::Failed,
    MeetingStatus::Review, MeetingStatus::Published, MeetingStatus::Deleting};

// Nothing when `from` may move to `to`; `worker` tells that the job worker, rather than a
// person's request, asks. A refused move is Conflict with the sentence that explains it.
base::Result<void> transition(MeetingStatus from, MeetingStatus to, bool worker);

}  // namespace domain::status
