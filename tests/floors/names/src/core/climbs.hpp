// A core header that names the types of folders above its own: each is refused.
#pragma once

namespace calendars {
class EventCache;
}  // namespace calendars

namespace app {
struct App;
}  // namespace app

namespace core {

struct Holder {
  ui::Page* page = nullptr;
  jobs::Deletion* deletion = nullptr;
};

}  // namespace core
