// A disk with little room: the start's VACUUM measured against it and its room given back
// (src/top/boot.cpp, src/store/room.cpp: db::pay_owed_vacuum), a chunk refused for a full disk
// (src/recording/capture.cpp, the local store of src/providers/storage_local.cpp), copies that fail
// (src/upkeep/backups.cpp) and what the settings and diagnostics pages then say (src/core/disk.cpp,
// src/ui/settings_page.cpp, src/ui/diagnostics_page.cpp); the start's remake of a damaged index measured against the
// room (src/search/mending.cpp), a deletion while search is off (src/upkeep/deletion.cpp), a start on a full disk
// (src/store/db.cpp, src/top/main.cpp), a form refused for a full disk (src/routes/helpers.cpp,
// src/ui/no_room_page.cpp), the start's upkeep held under the room kept for people's writes
// (src/store/held_room.cpp) and /health while writes fail for lack of room, the database's or the audio's
// (src/routes/health.cpp, src/core/database.cpp). The real full disks are small file systems of their own (SmallDisk),
// never the machine's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "base/json.hpp"
#include "store/db.hpp"
#include "support/builders.hpp"
#include "support/index_damage.hpp"
#include "support/route_client.hpp"
#include "support/small_disk.hpp"
#include "support/support.hpp"
#include "support/text.hpp"
#include "top/boot.hpp"
#include "upkeep/backups.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::has;
using testsupport::HeaderList;
using testsupport::HttpResponse;
using testsupport::Person;
using testsupport::RouteClient;

const HeaderList kJson = {{"Accept", "application/json"}};
constexpr std::uint64_t kMB = 1'000'000;

// A recording of her new meeting, started, and in `put` the request that stores its first chunk
// (500 kB of audio).
void start_capture(RouteClient& client, const Person& ana, testsupport::HttpRequest& put) {
  const std::string meeting = testsupport::create_meeting(client, ana, "Reunião");
  auto started =
      testsupport::post_as(client, ana, "/meetings/" + meeting + "/capture/start", {{"consent", "yes"}}, kJson);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string capture = nlohmann::json::parse(started.body, nullptr, false).value("id", "");
  put = {"PUT", "/meetings/" + meeting + "/capture/" + capture + "/chunks/0",
         ana.headers({{"Content-Type", "audio/wav"},
                      {"X-CSRF-Token", ana.csrf},
                      {"X-Offset-Ms", "0"},
                      {"Accept", "application/json"}}),
         std::string(500'000, 'a')};
}

// A migrated database file at `path` of about 6.5 MB, most of it audit rows that no start reads,
// with one user and two indexed meetings; everything in the file itself (no WAL).
void six_megabytes(const fs::path& path) {
  auto c = db::open(path);
  ASSERT_TRUE(c) << c.error().detail();
  ASSERT_TRUE(db::migrate(*c, std::chrono::system_clock::now()));
  testsupport::seed::grown_database(*c, 3000);
}

// The database as one file, owing a VACUUM (as a start that made a broken index again leaves it),
// copied to `to` (on a small disk).
void owing_at(const fs::path& to) {
  testsupport::TempDir built;
  const fs::path file = built.path() / "tallyroom.sqlite";
  six_megabytes(file);
  {
    auto c = db::open(file);
    ASSERT_TRUE(c);
    ASSERT_TRUE(db::owe_vacuum(*c));
    ASSERT_TRUE(c->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  fs::create_directories(to.parent_path());
  fs::copy_file(file, to);
}

std::uint64_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

bool owes(const fs::path& database) {
  auto c = db::open(database);
  return c && db::vacuum_owed(*c).value_or(false);
}

// A start on a database that owes a VACUUM, on a disk without the room that VACUUM writes: the
// start leaves the VACUUM owed (saying how much room it needs) and the room as it found it, and
// the server then takes sign-ups, logins and audio chunks. The VACUUM stays owed.
TEST(FullDisk, AStartWithoutRoomForItsVacuumLeavesTheRoomToTheWrites) {
  testsupport::SmallDisk disk(40 * kMB);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  const fs::path data = disk.path() / "data";
  const fs::path database = data / "tallyroom.sqlite";
  {
    // A broken index that the start makes again: that is what leaves a VACUUM owed.
    testsupport::TempDir built;
    six_megabytes(built.path() / "tallyroom.sqlite");
    testsupport::index_damages().front().apply(built.path() / "tallyroom.sqlite");
    fs::create_directories(data);
    fs::copy_file(built.path() / "tallyroom.sqlite", database);
  }
  // Room for the index made again and the day's writes, not for a VACUUM of 6.5 MB.
  disk.leave_free(db::kRoomKept + 2 * kMB);
  const std::uint64_t before = disk.free();

  testsupport::ServerProcess server({{"TALLYROOM_DATA_DIR", data.string()}});
  EXPECT_TRUE(server.wait_for_line([](std::string_view l) {
    return l.find("a VACUUM is still owed (it needs ") != std::string_view::npos &&
           l.find("MB free on the database's disk") != std::string_view::npos;
  })) << server.describe();
  EXPECT_GE(disk.free() + kMB, before) << "the start took the room it found";
  EXPECT_EQ(size_of(database.string() + "-wal"), 0u);

  const Person ana = testsupport::sign_up(server, "bia@example.com");
  auto login = testsupport::http_post_form(
      server.url(), "/login",
      testsupport::form_body({{"next", ""}, {"email", "bia@example.com"}, {"password", "correct horse battery"}}));
  EXPECT_EQ(login.status, 303) << login.body;
  EXPECT_FALSE(login.cookie("tr_session").value_or("").empty()) << "a session came with the login";

  const std::string meeting = testsupport::create_meeting(server, ana, "Gravação no disco pequeno");
  auto started =
      testsupport::post_as(server, ana, "/meetings/" + meeting + "/capture/start", {{"consent", "yes"}}, kJson);
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string capture = nlohmann::json::parse(started.body, nullptr, false).value("id", "");
  for (int seq = 0; seq < 4; ++seq) {
    testsupport::HttpRequest put{"PUT",
                                 "/meetings/" + meeting + "/capture/" + capture + "/chunks/" + std::to_string(seq),
                                 ana.headers({{"Content-Type", "audio/wav"},
                                              {"X-CSRF-Token", ana.csrf},
                                              {"X-Offset-Ms", std::to_string(seq * 15000)},
                                              {"Accept", "application/json"}}),
                                 std::string(100'000, static_cast<char>('a' + seq))};
    auto stored = testsupport::http_call(server.url(), put);
    EXPECT_EQ(stored.status, 201) << seq << ": " << stored.body;
  }
  EXPECT_EQ(server.interrupt(), 0);
  EXPECT_TRUE(owes(database)) << "the VACUUM is left to a start with the room";
}

// A VACUUM that the disk turns out too small for (the measure said there was room) fails, and
// its room comes back at once: the WAL is cut to nothing and the disk has what it had. With the
// room, the next start's VACUUM runs, and its WAL's room comes back too.
TEST(FullDisk, AVacuumThatRunsOutOfRoomGivesItBack) {
  testsupport::SmallDisk disk(40 * kMB);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  const fs::path database = disk.path() / "data" / "tallyroom.sqlite";
  owing_at(database);
  disk.leave_free(4 * kMB);
  const std::uint64_t before = disk.free();

  bool measured = false;
  const db::RoomMeasure plenty = [&](const fs::path&) {
    measured = true;
    return std::optional<std::uint64_t>(std::uint64_t{1} << 40);
  };
  {
    auto c = db::open(database);
    ASSERT_TRUE(c);
    ASSERT_TRUE(boot::update_database(*c, std::chrono::system_clock::now(), plenty));
    EXPECT_TRUE(measured) << "the start weighed the VACUUM against the room";
    EXPECT_TRUE(db::vacuum_owed(*c).value_or(false)) << "the VACUUM failed for lack of room";
    EXPECT_EQ(size_of(database.string() + "-wal"), 0u) << "the failed VACUUM's pages left the WAL";
    EXPECT_GE(disk.free() + 256'000, before) << "the room the VACUUM took came back";
    // The writes go on.
    EXPECT_TRUE(
        c->execute("INSERT INTO audit_events (owner_id, action, detail, created_at) VALUES ('ana', 'after', "
                   "hex(randomblob(100000)), 'T')"));
  }

  disk.leave_free(30 * kMB);
  {
    auto c = db::open(database);
    ASSERT_TRUE(c);
    ASSERT_TRUE(boot::update_database(*c, std::chrono::system_clock::now()));
    EXPECT_FALSE(db::vacuum_owed(*c).value_or(true)) << "with the room, the VACUUM ran";
    EXPECT_EQ(size_of(database.string() + "-wal"), 0u) << "the WAL that held the whole file was cut";
  }
}

// A chunk that the disk has no room for is answered in Portuguese, in one sentence with one full
// stop each, with the status the browser sends it again on; the settings and diagnostics pages
// then say that the disk ran out of room and how much is free, and once there is room the same
// chunk is stored.
TEST(FullDisk, AChunkRefusedForAFullDiskIsToldWhereThePersonLooks) {
  testsupport::SmallDisk disk(16 * kMB);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  testsupport::RouteClient client(testsupport::default_config(disk.path() / "data"));
  const Person ana = testsupport::sign_up(client, "ana@example.com");
  testsupport::HttpRequest put;
  ASSERT_NO_FATAL_FAILURE(start_capture(client, ana, put));

  disk.leave_free(100'000);
  auto refused = testsupport::http_call(client, put);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false).value("error", ""),
            "O áudio não foi salvo: O disco do servidor está cheio. O navegador tenta de novo.");
  for (const std::string path : {"/settings", "/diagnostics"}) {
    auto page = testsupport::http_get(client, path, ana.headers());
    EXPECT_EQ(page.status, 200) << path << " is read on a full disk";
    EXPECT_TRUE(has(page.body, "ficou sem espaço em ")) << path;
    EXPECT_TRUE(has(page.body, ": um trecho de áudio não foi salvo, e o navegador tenta de novo.</p>")) << path;
    EXPECT_TRUE(has(page.body, "<p class=\"hint\">Espaço livre no disco dos dados: ")) << path;
  }

  disk.leave_free(8 * kMB);
  auto stored = testsupport::http_call(client, put);
  EXPECT_EQ(stored.status, 201) << stored.body;
}

// A change that the disk has no room for is refused with a sentence that says so, not as an
// internal error; the room its pages took in the WAL comes back at once, the pages tell of it,
// and the same change is saved once there is room.
TEST(FullDisk, AChangeRefusedForAFullDiskGivesBackTheRoomItTook) {
  testsupport::SmallDisk disk(16 * kMB);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  testsupport::RouteClient client(testsupport::default_config(disk.path() / "data"));
  const fs::path database = client.database();
  const Person ana = testsupport::sign_up(client, "ana@example.com");
  const std::string meeting = testsupport::create_meeting(client, ana, "Reunião");
  ASSERT_TRUE(db::give_back_room(*client.app().conn())) << "everything in the file: the WAL starts empty";
  const std::vector<std::pair<std::string, std::string>> notes{{"rough_notes", std::string(19'000, 'n')}};

  disk.leave_free(16'000);
  const std::uint64_t before = disk.free();
  auto refused = testsupport::post_as(client, ana, "/meetings/" + meeting + "/notes", notes, kJson);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(nlohmann::json::parse(refused.body, nullptr, false).value("error", ""),
            "O disco do servidor está cheio e nada foi salvo. Libere espaço no disco e tente de novo.");
  EXPECT_EQ(size_of(database.string() + "-wal"), 0u) << "the refused change's pages left the WAL";
  EXPECT_GE(disk.free() + 4096, before) << "the room the refused change took came back";
  auto settings = testsupport::http_get(client, "/settings", ana.headers());
  EXPECT_TRUE(has(settings.body, ": uma alteração não foi salva.</p>")) << "the settings page tells of it";

  disk.leave_free(8 * kMB);
  auto saved = testsupport::post_as(client, ana, "/meetings/" + meeting + "/notes", notes, kJson);
  EXPECT_EQ(saved.status, 200) << saved.body;
}

// The settings and diagnostics pages say that the automatic copies fail, since when and whether
// for lack of room, instead of promising the first copy; once a copy is written they say so.
TEST(FullDisk, ThePagesSayCopiesAreFailingWhenTheyAre) {
  // The room the App measures: the disk's own, or what a case sets.
  std::optional<std::uint64_t> room_set;
  testsupport::RouteClient client({}, [&room_set](app::AppParts& parts) {
    parts.room = [&room_set](const fs::path& dir) { return room_set ? room_set : db::free_room(dir); };
  });
  app::App& app = client.app();
  const Person ana = testsupport::sign_up(client, "ana@example.com");
  const fs::path backups_dir = app.config.data_dir / "backups";
  const std::string failing = "<p class=\"warn-text\">As cópias automáticas do banco estão falhando desde ";
  struct Case {
    std::string name;
    std::function<void()> cause;  // what makes the next copy fail, or not
    bool fails;
    std::string shown;
  };
  const Case cases[] = {
      {"no room on the disk for a copy", [&] { room_set = 1000; }, true, ": falta espaço no disco dos dados.</p>"},
      {"the copies' directory taken by a file",
       [&] {
         room_set.reset();
         fs::remove(backups_dir);
         std::ofstream(backups_dir) << "not a directory";
       },
       true, ": o registro do servidor diz por quê.</p>"},
      {"a copy written", [&] { fs::remove(backups_dir); }, false,
       "Cópia automática diária do banco: 1 guardada, a mais recente de "},
  };
  for (const Case& c : cases) {
    c.cause();
    EXPECT_EQ(backups::daily(app.copies()).has_value(), !c.fails) << c.name;
    for (const std::string path : {"/settings", "/diagnostics"}) {
      auto page = testsupport::http_get(client, path, ana.headers());
      ASSERT_EQ(page.status, 200) << c.name << " " << path;
      EXPECT_TRUE(has(page.body, c.shown)) << c.name << " " << path;
      EXPECT_EQ(has(page.body, failing), c.fails) << c.name << " " << path;
      EXPECT_FALSE(has(page.body, "a primeira sai em até uma hora")) << c.name << " " << path;
    }
  }
}

// How many times the word is in the file's bytes, letter case aside; 0 for a missing file.
std::size_t hits(const fs::path& file, std::string_view word) {
  return testsupport::word_hits(testsupport::read_file(file), word);
}

// A start that finds the search index damaged and the disk without the room that making it again
// writes (a database of about 13 MB, most of it the index, and 11 MB free) leaves search off, says
// how much room it needs, and leaves the room to the day's writes: sign-ups and logins are
// answered. A meeting deleted meanwhile leaves its words in no live file once its job has
// succeeded, without waiting for a start with room: the damaged index is dropped where it stands
// (its tables emptied, or, a b-tree broken past reading, the index taken out of the schema and its
// pages blanked in place) and made again later.
TEST(FullDisk, ADamagedIndexAtAStartWithoutItsRoomLeavesTheRoomToTheWrites) {
  const std::string title = "Fusão sigilosa Kestrel";
  for (const testsupport::IndexDamage& damage :
       {testsupport::index_damages().at(0), testsupport::index_damages().at(1)}) {
    SCOPED_TRACE(damage.name);
    testsupport::SmallDisk disk(40 * kMB);
    if (!disk.error().empty()) GTEST_SKIP() << disk.error();
    const fs::path data = disk.path() / "data";
    const fs::path database = data / "tallyroom.sqlite";
    Person bia;
    std::string meeting;
    {
      testsupport::TempDir built;
      const core::Config config = testsupport::default_config(built.path() / "data");
      {
        testsupport::RouteClient client(config);
        bia = testsupport::sign_up(client, "bia@example.com");
        meeting = testsupport::create_meeting(client, bia, title);
        auto saved = testsupport::post_as(client, bia, "/meetings/" + meeting + "/notes",
                                          {{"rough_notes", "Orçamento confidencial do projeto Wyvern"}});
        ASSERT_EQ(saved.status, 303) << saved.body;
        // Meetings whose notes are words of their own: an index of about 10 MB.
        auto conn = client.app().conn();
        const std::string owner =
            conn->query_one("SELECT owner_id FROM meetings WHERE id = ?1", {meeting}).value().text(0);
        ASSERT_TRUE(conn->execute_batch("BEGIN"));
        std::mt19937 random(89);
        for (int i = 0; i < 900; ++i) {
          std::string notes;
          for (int w = 0; w < 450; ++w) notes += fmt::format("{:08x} ", random());
          const std::string id = fmt::format("bulk-{}", i);
          const std::string bulk_title = fmt::format("Reunião {}", i);
          ASSERT_TRUE(conn->execute(
              "INSERT INTO meetings (id, owner_id, title, timezone, source, status, created_at, updated_at) "
              "VALUES (?1, ?2, ?3, 'UTC', 'manual', 'draft', 'T', 'T')",
              {id, owner, bulk_title}));
          ASSERT_TRUE(
              conn->execute("INSERT INTO notes (id, meeting_id, owner_id, rough_notes, status, updated_at) "
                            "VALUES (?1, ?1, ?2, ?3, 'draft', 'T')",
                            {id, owner, notes}));
          ASSERT_TRUE(
              conn->execute("INSERT INTO note_search (meeting_id, owner_id, title, body) VALUES (?1, ?2, ?3, ?4)",
                            {id, owner, bulk_title, notes}));
        }
        ASSERT_TRUE(conn->execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"));
      }
      damage.apply(config.data_dir / "tallyroom.sqlite");
      fs::copy(config.data_dir, data, fs::copy_options::recursive);
    }
    disk.leave_free(11 * kMB);
    const std::uint64_t before = disk.free();

    testsupport::ServerProcess server({{"TALLYROOM_DATA_DIR", data.string()}, {"TALLYROOM_WORKER", "1"}});
    EXPECT_TRUE(server.wait_for_line([](std::string_view l) {
      return l.find("search index note_search damaged and not made again") != std::string_view::npos &&
             l.find("MB free on the database's disk") != std::string_view::npos;
    })) << server.describe();
    EXPECT_GE(disk.free() + kMB, before) << "the start took the room it found";

    testsupport::sign_up(server, "ana@example.com");
    auto login = testsupport::http_post_form(
        server.url(), "/login",
        testsupport::form_body({{"next", ""}, {"email", "ana@example.com"}, {"password", "correct horse battery"}}));
    EXPECT_EQ(login.status, 303) << login.body;
    EXPECT_FALSE(login.cookie("tr_session").value_or("").empty()) << "a session came with the login";

    // The meeting is deleted while search is off.
    auto deleted = testsupport::post_as(server, bia, "/meetings/" + meeting + "/delete", {{"confirm_title", title}});
    ASSERT_EQ(deleted.status, 303) << deleted.body;
    {
      testsupport::ServerDb db(database);
      const std::string state = "succeeded";
      EXPECT_TRUE(testsupport::eventually(
          [&] {
            auto job = db.c.query_opt("SELECT state FROM jobs WHERE kind = 'delete_meeting'");
            return job && *job && (*job)->text(0) == state;
          },
          "the deletion job to be " + state, [&] { return server.describe(); }));
    }
    for (const char* word : {"kestrel", "wyvern"}) {
      EXPECT_EQ(hits(database, word) + hits(database.string() + "-wal", word), 0u) << word;
    }
    EXPECT_EQ(server.interrupt(), 0);
  }
}

// Meetings of the person of `email` whose notes are `codes` six-character ticket codes each ("k3x9q2 …", every
// one of its own, as an index holds them at nearly three times their text), in the search index,
// everything in the database's file itself.
void meetings_of_codes(RouteClient& client, const std::string& email, int meetings, int codes) {
  auto conn = client.app().conn();
  const std::string owner = conn->query_one("SELECT id FROM users WHERE email = ?1", {email}).value().text(0);
  ASSERT_TRUE(conn->execute_batch("BEGIN"));
  std::mt19937 random(20240517);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int i = 0; i < meetings; ++i) {
    std::string notes;
    for (int w = 0; w < codes; ++w) {
      for (int k = 0; k < 6; ++k) notes += alphabet[pick(random)];
      notes += ' ';
    }
    const std::string id = fmt::format("codes-{}", i);
    const std::string title = fmt::format("Chamados {}", i);
    ASSERT_TRUE(
        conn->execute("INSERT INTO meetings (id, owner_id, title, timezone, source, status, created_at, updated_at) "
                      "VALUES (?1, ?2, ?3, 'UTC', 'manual', 'draft', 'T', 'T')",
                      {id, owner, title}));
    ASSERT_TRUE(
        conn->execute("INSERT INTO notes (id, meeting_id, owner_id, rough_notes, status, updated_at) "
                      "VALUES (?1, ?1, ?2, ?3, 'draft', 'T')",
                      {id, owner, notes}));
    ASSERT_TRUE(conn->execute("INSERT INTO note_search (meeting_id, owner_id, title, body) VALUES (?1, ?2, ?3, ?4)",
                              {id, owner, title, notes}));
  }
  ASSERT_TRUE(conn->execute_batch("COMMIT; PRAGMA wal_checkpoint(TRUNCATE)"));
}

// A start that makes a broken index again (a leaf page of it overwritten) over notes of short
// codes, which the index holds at nearly three times their text, whatever the estimate of the
// room it needs: given exactly the room it asks for, and a quarter more, the start leaves the disk
// the room kept for people's writes (db::kRoomKept), and people sign in. The index is made again,
// or the making stops where that room begins and search stays off: never the disk filled for good.
TEST(FullDisk, AStartGivenTheRoomItAsksForKeepsTheRoomOfPeoplesWrites) {
  testsupport::TempDir built;
  const core::Config config = testsupport::default_config(built.path() / "data");
  {
    RouteClient client(config);
    testsupport::sign_up(client, "ana@example.com");
    meetings_of_codes(client, "ana@example.com", 150, 1500);
  }
  testsupport::index_damages().front().apply(config.data_dir / "tallyroom.sqlite");

  // What the start asks for: said when it finds less.
  std::uint64_t asked = 0;
  {
    testsupport::SmallDisk disk(120 * kMB);
    if (!disk.error().empty()) GTEST_SKIP() << disk.error();
    fs::copy(config.data_dir, disk.path() / "data", fs::copy_options::recursive);
    disk.leave_free(db::kRoomKept);
    testsupport::ServerProcess server({{"TALLYROOM_DATA_DIR", (disk.path() / "data").string()}});
    const auto said = server.wait_for_line(
        [](std::string_view l) { return l.find("making it again needs ") != std::string_view::npos; });
    ASSERT_TRUE(said) << server.describe();
    std::smatch m;
    const std::string line = *said;
    ASSERT_TRUE(std::regex_search(line, m, std::regex("making it again needs (\\d+) MB free"))) << line;
    asked = std::stoull(m[1].str()) * kMB;
    EXPECT_EQ(server.interrupt(), 0);
  }

  for (const double share : {1.0, 1.25}) {
    SCOPED_TRACE(fmt::format("{} times the room asked for, {} bytes", share, asked));
    testsupport::SmallDisk disk(120 * kMB);
    if (!disk.error().empty()) GTEST_SKIP() << disk.error();
    const fs::path data = disk.path() / "data";
    fs::copy(config.data_dir, data, fs::copy_options::recursive);
    disk.leave_free(static_cast<std::uint64_t>(static_cast<double>(asked) * share));

    testsupport::ServerProcess server({{"TALLYROOM_DATA_DIR", data.string()}});
    const auto remade = server.wait_for_line([](std::string_view l) {
      return l.find("search index created again") != std::string_view::npos ||
             l.find("kept free for people's writes begin") != std::string_view::npos;
    });
    EXPECT_TRUE(remade) << "the start tried to make the index again\n" << server.describe();
    EXPECT_GE(disk.free() + 256'000, db::kRoomKept) << server.describe();
    auto login = testsupport::http_post_form(
        server.url(), "/login",
        testsupport::form_body({{"next", ""}, {"email", "ana@example.com"}, {"password", "correct horse battery"}}));
    EXPECT_EQ(login.status, 303) << login.body;
    testsupport::sign_up(server, "bia@example.com");
    EXPECT_EQ(server.interrupt(), 0);
  }
}

// /health says that writes fail while they fail for lack of room, in a field a monitor reads, and
// answers 503; once the disk has room again it says "ok".
TEST(FullDisk, HealthIsNotOkWhileWritesFailForLackOfRoom) {
  testsupport::SmallDisk disk(16 * kMB);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  RouteClient client(testsupport::default_config(disk.path() / "data"));
  const Person ana = testsupport::sign_up(client, "ana@example.com");
  const std::string meeting = testsupport::create_meeting(client, ana, "Reunião");
  ASSERT_TRUE(db::give_back_room(*client.app().conn()));
  const std::string ok = R"({"db":"ok","jobs":{"failed":0,"pending":0,"retrying":0},"status":"ok"})";
  auto health = testsupport::http_get(client, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, ok);

  disk.leave_free(16'000);
  auto refused = testsupport::post_as(client, ana, "/meetings/" + meeting + "/notes",
                                      {{"rough_notes", std::string(19'000, 'n')}}, kJson);
  ASSERT_EQ(refused.status, 500) << refused.body;
  for (int i = 0; i < 2; ++i) {
    health = testsupport::http_get(client, "/health");
    EXPECT_EQ(health.status, 503) << i;
    EXPECT_EQ(health.body,
              R"({"db":"ok","disk":"full","jobs":{"failed":0,"pending":0,"retrying":0},"status":"degraded"})")
        << i;
  }

  disk.leave_free(8 * kMB);
  health = testsupport::http_get(client, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, ok);
}

// /health is not "ok" while chunks of audio are refused for lack of room, though no write of the
// database is; once a chunk is stored again it is.
TEST(FullDisk, HealthIsNotOkWhileAudioIsRefused) {
  testsupport::SmallDisk disk(16 * kMB);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  RouteClient client(testsupport::default_config(disk.path() / "data"));
  const Person ana = testsupport::sign_up(client, "ana@example.com");
  testsupport::HttpRequest put;
  ASSERT_NO_FATAL_FAILURE(start_capture(client, ana, put));

  disk.leave_free(0);
  for (int i = 0; i < 2; ++i) {
    auto refused = testsupport::http_call(client, put);
    ASSERT_EQ(refused.status, 503) << refused.body;
    ASSERT_FALSE(client.app().database.writes_refused()) << "only the audio is refused";
    auto health = testsupport::http_get(client, "/health");
    EXPECT_EQ(health.status, 503) << i;
    EXPECT_EQ(health.body,
              R"({"db":"ok","disk":"full","jobs":{"failed":0,"pending":0,"retrying":0},"status":"degraded"})")
        << i;
  }

  disk.leave_free(8 * kMB);
  auto stored = testsupport::http_call(client, put);
  ASSERT_EQ(stored.status, 201) << stored.body;
  auto health = testsupport::http_get(client, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"db":"ok","jobs":{"failed":0,"pending":0,"retrying":0},"status":"ok"})");
}

// A start whose disk has no room left for the database's -shm file says that the disk is full,
// not "disk I/O error".
TEST(FullDisk, AStartOnAFullDiskSaysSo) {
  testsupport::SmallDisk disk(8 * kMB);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  const fs::path data = disk.path() / "data";
  {
    auto c = db::open(data / "tallyroom.sqlite");
    ASSERT_TRUE(c) << c.error().detail();
    ASSERT_TRUE(db::migrate(*c, std::chrono::system_clock::now()));
  }
  ASSERT_FALSE(fs::exists(data / "tallyroom.sqlite-shm")) << "closed, the database leaves no -shm file";
  disk.leave_free(16'000);
  auto ran =
      testsupport::run_tallyroom({"serve"}, {{"TALLYROOM_DATA_DIR", data.string()}, {"TALLYROOM_BIND", "127.0.0.1:0"}});
  EXPECT_EQ(ran.status, 1) << ran.err;
  EXPECT_TRUE(ran.err.starts_with(
      "tallyroom: o servidor não subiu: o disco dos dados está cheio. Libere espaço no disco e tente de novo."))
      << ran.err;
}

// A form refused because the disk is full answers the disk's sentence alone (no internal error
// around it) and gives back what the form carried, to be copied before it is sent again.
TEST(FullDisk, AFormRefusedForAFullDiskGivesItsTextBack) {
  testsupport::SmallDisk disk(16 * kMB);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  testsupport::RouteClient client(testsupport::default_config(disk.path() / "data"));
  const Person ana = testsupport::sign_up(client, "ana@example.com");
  const std::string meeting = testsupport::create_meeting(client, ana, "Reunião");
  ASSERT_TRUE(db::give_back_room(*client.app().conn()));
  const std::string typed = "Decidimos <b>adiar</b> o lançamento " + std::string(19'000, 'n');
  disk.leave_free(16'000);
  auto refused =
      testsupport::post_as(client, ana, "/meetings/" + meeting + "/notes", {{"rough_notes", typed}, {"revision", "0"}});
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(has(refused.body, "O disco do servidor está cheio e nada foi salvo.")) << refused.body;
  EXPECT_FALSE(has(refused.body, "Erro interno")) << refused.body;
  EXPECT_FALSE(has(refused.body, "Algo falhou do nosso lado")) << refused.body;
  EXPECT_TRUE(has(refused.body, "Decidimos &lt;b&gt;adiar&lt;/b&gt; o lançamento nnn")) << "the typed text, escaped";
  EXPECT_TRUE(has(refused.body, "Notas, não salvo")) << "under its form's label";
  EXPECT_FALSE(has(refused.body, "data-copy-source>" + ana.csrf)) << "the form's token is not given back";
  EXPECT_FALSE(has(refused.body, "data-copy-source>0<")) << "nor the revision the form filled in";
  EXPECT_FALSE(has(refused.body, "rough_notes")) << "no field's own name is shown";
}

// Copies that fail for lack of room on a disk of their own (the copies' directory on another file
// system) say so, not that the data's disk, which has room, is full.
TEST(FullDisk, CopiesShortOfRoomOnADiskOfTheirOwnSayWhichDisk) {
  testsupport::SmallDisk disk(4 * kMB);
  if (!disk.error().empty()) GTEST_SKIP() << disk.error();
  testsupport::RouteClient client;
  app::App& app = client.app();
  const Person ana = testsupport::sign_up(client, "ana@example.com");
  fs::create_symlink(disk.path(), app.config.data_dir / "backups");
  disk.leave_free(20'000);
  EXPECT_FALSE(backups::daily(app.copies()).has_value());
  for (const std::string path : {"/settings", "/diagnostics"}) {
    auto page = testsupport::http_get(client, path, ana.headers());
    ASSERT_EQ(page.status, 200) << path;
    EXPECT_TRUE(has(page.body, ": falta espaço no disco das cópias.</p>")) << path;
    EXPECT_FALSE(has(page.body, "falta espaço no disco dos dados")) << path;
  }
}

}  // namespace
