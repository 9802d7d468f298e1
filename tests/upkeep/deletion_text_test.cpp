// What a deleted meeting leaves in the live files: once its deletion job has succeeded, its title
// and its notes are in no byte of tallyroom.sqlite, its WAL or its -shm, with search on, while a
// VACUUM is owed (the pages of the index a start took out of the schema hold the words of every
// meeting indexed before) and with search off whatever tables of the index are left. Covers
// src/upkeep/deletion.cpp (the bookkeeping after a deletion), src/store/db.cpp (give_back_room,
// blank_unused_pages), src/top/boot.cpp (the pages blanked while the VACUUM is owed) and
// src/search/mending.cpp (the index's rows and words taken out while search is off).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "app/app.hpp"
#include "store/db.hpp"
#include "support/index_damage.hpp"
#include "support/route_client.hpp"
#include "support/support.hpp"
#include "support/text.hpp"
#include "top/boot.hpp"
#include "top/worker.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::Person;
using testsupport::RouteClient;

constexpr const char* kTitle = "Fusão sigilosa Kestrel";
constexpr const char* kNotes = "Orçamento confidencial do projeto Wyvern";
// A word of each, as the files may hold it: as typed, or lower-cased by the search index.
constexpr const char* kWords[] = {"kestrel", "wyvern"};

// How many times the word is in the file's bytes, letter case aside; 0 for a missing file.
std::size_t hits(const fs::path& file, std::string_view word) {
  return testsupport::word_hits(testsupport::read_file(file), word);
}

std::size_t hits_in_live_files(const fs::path& database, std::string_view word) {
  return hits(database, word) + hits(database.string() + "-wal", word) + hits(database.string() + "-shm", word);
}

TEST(DeletedText, IsInNoByteOfTheLiveFilesOnceTheJobSucceeded) {
  struct Case {
    std::string name;
    // What happens to the database between the writes and the deletion, the files closed.
    std::function<void(const fs::path& database)> meanwhile;
    bool search_on = true;  // as the start after it left search
  };
  const Case cases[] = {
      {"search on", [](const fs::path&) {}},
      {"while a VACUUM is owed: the index broken and made again, the VACUUM short of room",
       [](const fs::path& database) {
         testsupport::index_damages().front().apply(database);
         auto c = db::open(database);
         ASSERT_TRUE(c);
         // Room for the index made again, not for the VACUUM that then leaves its old pages.
         const db::RoomMeasure some = [](const fs::path&) {
           return std::optional<std::uint64_t>(db::kRoomKept + 300'000);
         };
         ASSERT_TRUE(boot::update_database(*c, std::chrono::system_clock::now(), some));
         ASSERT_TRUE(db::vacuum_owed(*c).value_or(false)) << "the start left the VACUUM owed";
       }},
      // Each table of the index on its own: the one gone is no reason to leave the others.
      {"search off, a table of the index gone",
       [](const fs::path& database) {
         auto c = db::open(database);
         ASSERT_TRUE(c);
         ASSERT_TRUE(c->execute_batch("DROP TABLE note_search_docsize"));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const core::Config config = testsupport::default_config(dir.path() / "data");
    const fs::path database = config.data_dir / "tallyroom.sqlite";
    Person ana;
    std::string meeting;
    {
      RouteClient client(config);
      ana = testsupport::sign_up(client, "ana@example.com");
      meeting = testsupport::create_meeting(client, ana, kTitle);
      auto saved = testsupport::post_as(client, ana, "/meetings/" + meeting + "/notes", {{"rough_notes", kNotes}});
      ASSERT_EQ(saved.status, 303) << saved.body;
      testsupport::create_meeting(client, ana, "Outra reunião");
    }
    c.meanwhile(database);

    RouteClient client(config, [&](app::AppParts& parts) { parts.search_on = c.search_on; });
    for (const char* word : kWords) EXPECT_GT(hits_in_live_files(database, word), 0u) << word << " before";
    auto deleted = testsupport::post_as(client, ana, "/meetings/" + meeting + "/delete", {{"confirm_title", kTitle}});
    ASSERT_EQ(deleted.status, 303) << deleted.body;
    ASSERT_TRUE(jobs::run_jobs_once(client.app()));
    testsupport::ServerDb db(client);
    EXPECT_EQ(db.row("SELECT state FROM jobs WHERE kind = 'delete_meeting'").text(0), "succeeded");
    for (const char* word : kWords) EXPECT_EQ(hits_in_live_files(database, word), 0u) << word;
  }
}

}  // namespace
