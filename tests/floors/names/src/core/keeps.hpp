// A core header that names only types of its own folder and of those below it: nothing refused.
// Its comments may name any (calendars::EventCache, app::App), and so may its texts.
#pragma once

#include <string>

namespace db {
struct Row;
}  // namespace db

namespace core {

/* ui::Page, in a comment of another kind */
namespace people = domain::people;

struct Keeps {
  db::Row* row = nullptr;
  base::Result<int>* result = nullptr;
  people::Person* person = nullptr;
  std::string text = "calendars::EventCache";
  char quote = '"';
  std::string after = "app::App";
};

using NewId = decltype(&app::new_id);

}  // namespace core
