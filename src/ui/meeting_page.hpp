// The page of a draft or live meeting: recording with consent, rough notes, participants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/time.hpp"
#include "ui/frame.hpp"
#include "ui/records_fwd.hpp"

namespace people {
struct History;
}  // namespace people

namespace ui {

// What the page of a draft or live meeting reads.
struct LivePage {
  const review::ReviewPage* snapshot = nullptr;  // required: meeting, note, attendees, templates, newest capture
  const people::History* history = nullptr;      // earlier meetings with the same people; none when unread
  std::uint32_t chunk_seconds = 15;              // the configured chunk length
  const Refill* refill = nullptr;                // a refused form of the page, drawn again
};

// The consent notice sent to the people before recording, in Portuguese and in English, with the
// meeting title (one line) and the sentence on keeping or deleting the audio. Plain text.
std::pair<std::string, std::string> consent_messages(bool delete_audio, std::string_view title);

// The page of a draft or live meeting: head, the capture section (the recording panel with every
// data attribute the uploader reads while a capture is open on a live meeting, else the consent
// check and the start form), rough notes, participants, history, agenda, details and, for a
// draft, the delete link. `rough_notes`, when given, replaces the stored notes; `now` is the
// current instant for the recorded time. The banner is left out when it is this meeting's.
std::string live(const core::Session& session, const capture::LiveBanner* banner, const LivePage& page,
                 std::optional<std::string_view> ok, std::optional<std::string_view> error,
                 std::optional<std::string_view> rough_notes, domain::time::Instant now);

}  // namespace ui
