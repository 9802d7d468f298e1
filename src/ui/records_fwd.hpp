// The module records that pages read, declared for the page headers (each page's source file
// includes the module headers it reads).
#pragma once

namespace core {
struct Meeting;
struct Session;
}  // namespace core
namespace capture {
struct LiveBanner;
}  // namespace capture
namespace review {
struct ReviewPage;
struct Section;
struct ActionItem;
struct Attendee;
struct Choice;
}  // namespace review
namespace meetings {
struct Card;
struct Home;
}  // namespace meetings
namespace calendars {
struct Shown;
}  // namespace calendars
namespace jobs {
struct JobView;
}  // namespace jobs
namespace disk {
struct Status;
}  // namespace disk
