// What a killed server leaves behind during uploads, and that nothing of it survives the deletion
// of the meeting: the real server, killed with SIGKILL while chunks upload, restarted on the same
// data, then the meeting deleted and the jobs run. Also the sweep of stale temporary files when
// `serve` starts.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/json.hpp"
#include "providers/storage.hpp"
#include "store/db.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HeaderList;
using testsupport::Person;
using testsupport::ServerProcess;

const HeaderList kJson = {{"Accept", "application/json"}};
constexpr const char* kTitle = "Reunião";

// The first value of the query's first row on the database of the data directory in `env`.
std::int64_t number(const std::map<std::string, std::string>& env, std::string_view sql,
                    std::initializer_list<db::Value> params = {}) {
  auto conn = db::open(fs::path(env.at("TALLYROOM_DATA_DIR")) / "tallyroom.sqlite");
  EXPECT_TRUE(conn);
  if (!conn) return -1;
  auto row = conn->query_one(sql, params);
  EXPECT_TRUE(row) << sql;
  return row ? row->i64(0) : -1;
}

struct Recorded {
  std::string owner;
  std::string meeting;
  std::string capture;
};

// Starts a recording, uploads chunks from four threads and kills the server with SIGKILL once
// some are stored, with uploads still in flight. Then calls `after_crash` (to leave what a crash
// at the worst moment leaves), restarts the server on the same data, stops the recording,
// deletes the meeting and runs the jobs with `tallyroom jobs`.
Recorded crash_then_delete(const std::map<std::string, std::string>& env,
                           const std::function<void(const Recorded&)>& after_crash) {
  Recorded r;
  std::optional<ServerProcess> server(std::in_place, env);
  const Person p = testsupport::sign_up(*server, "ana@example.com");
  r.meeting = testsupport::create_meeting(*server, p, kTitle);
  auto started =
      testsupport::post_as(*server, p, "/meetings/" + r.meeting + "/capture/start", {{"consent", "yes"}}, kJson);
  EXPECT_EQ(started.status, 200) << started.body;
  r.capture = nlohmann::json::parse(started.body, nullptr, false).value("id", "");
  if (auto conn = db::open(fs::path(env.at("TALLYROOM_DATA_DIR")) / "tallyroom.sqlite"); conn) {
    auto owner = conn->query_one("SELECT owner_id FROM meetings WHERE id = ?1", {r.meeting});
    if (owner) r.owner = owner->text(0);
  }
  EXPECT_FALSE(r.owner.empty());

  std::atomic<int> stored{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> uploaders;
  const std::string url = server->url();
  for (int t = 0; t < 4; ++t)
    uploaders.emplace_back([&, t] {
      const std::string body(300'000, static_cast<char>('a' + t));
      for (int seq = t; seq < 1000 && !stop; seq += 4) {
        testsupport::HttpRequest req{
            "PUT", "/meetings/" + r.meeting + "/capture/" + r.capture + "/chunks/" + std::to_string(seq),
            p.headers({{"Content-Type", "audio/wav"},
                       {"X-CSRF-Token", p.csrf},
                       {"X-Offset-Ms", "0"},
                       {"Accept", "application/json"}}),
            body + std::to_string(seq)};
        auto answer = testsupport::http_call(url, req);
        if (answer.status == 201) ++stored;
        if (answer.status == 0) return;  // the server is gone
      }
    });
  EXPECT_TRUE(testsupport::eventually([&] { return stored >= 8; }, "eight uploads stored before the crash",
                                      [&] { return std::to_string(stored) + " stored"; }));
  server.reset();  // SIGKILL, with uploads in flight
  stop = true;
  for (auto& t : uploaders) t.join();

  after_crash(r);

  server.emplace(env);
  EXPECT_GE(number(env, "SELECT count(*) FROM audio_chunks WHERE meeting_id = ?1", {r.meeting}), 8);
  auto stopped = testsupport::post_as(*server, p, "/meetings/" + r.meeting + "/capture/stop", {}, kJson);
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  auto deleted = testsupport::post_as(*server, p, "/meetings/" + r.meeting + "/delete", {{"confirm_title", kTitle}});
  EXPECT_EQ(deleted.status, 303) << deleted.body;
  EXPECT_EQ(deleted.header("location").value_or(""), "/?ok=deleted");
  EXPECT_EQ(server->interrupt(), 0);
  server.reset();

  auto jobs = testsupport::run_tallyroom({"jobs"}, env);
  EXPECT_EQ(jobs.status, 0) << jobs.err;
  EXPECT_EQ(number(env, "SELECT count(*) FROM meetings"), 0);
  EXPECT_EQ(number(env, "SELECT count(*) FROM audio_chunks"), 0);
  EXPECT_EQ(number(env, "SELECT count(*) FROM jobs WHERE kind = 'delete_meeting' AND state = 'succeeded'"), 1);
  return r;
}

TEST(CrashThenDelete, NoFileRemainsUnderTheMeetingsDirectory) {
  testsupport::TempDir dir;
  const fs::path data = dir.path() / "data";
  const Recorded r = crash_then_delete({{"TALLYROOM_DATA_DIR", data.string()}}, [&](const Recorded& rec) {
    // Whatever the kill hit, leave what its worst moments leave: an object written before its
    // row, and the temporary file of a write cut short.
    const fs::path capture = data / "objects/audio" / rec.owner / rec.meeting / rec.capture;
    fs::create_directories(capture);
    std::ofstream(capture / "0998-0badf00d.bin") << "sealed";
    std::ofstream(capture / "0999-0badf00d.partial") << "seal";
  });
  const fs::path meeting = data / "objects/audio" / r.owner / r.meeting;
  std::vector<std::string> left;
  if (fs::exists(meeting))
    for (const auto& e : fs::recursive_directory_iterator(meeting)) left.push_back(e.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(meeting));
}

TEST(CrashThenDelete, NoKeyRemainsUnderTheMeetingsPrefixInTheBucket) {
  testsupport::TempDir dir;
  testsupport::TempDir bucket_dir;
  testsupport::S3rver s3rver(bucket_dir.path(), "tallyroom-audio");
  ASSERT_EQ(s3rver.error(), "");
  auto bucket = providers::storage::S3Store::create(
      {s3rver.endpoint(), "tallyroom-audio", "us-east-1", "S3RVER", "S3RVER"}, outbound::http_client());
  ASSERT_TRUE(bucket);
  const std::map<std::string, std::string> env{{"TALLYROOM_DATA_DIR", (dir.path() / "data").string()},
                                               {"TALLYROOM_S3_ENDPOINT", s3rver.endpoint()},
                                               {"TALLYROOM_S3_BUCKET", "tallyroom-audio"},
                                               {"TALLYROOM_S3_REGION", "us-east-1"},
                                               {"TALLYROOM_S3_ACCESS_KEY_ID", "S3RVER"},
                                               {"TALLYROOM_S3_SECRET_ACCESS_KEY", "S3RVER"}};
  std::string neighbour;
  const Recorded r = crash_then_delete(env, [&](const Recorded& rec) {
    // Keys with no row: one under the meeting's prefix, one of another meeting of the owner.
    const std::uint8_t sealed[] = {1, 2, 3};
    EXPECT_TRUE(
        bucket->put("audio/" + rec.owner + "/" + rec.meeting + "/" + rec.capture + "/0999-0badf00d.bin", sealed));
    neighbour = "audio/" + rec.owner + "/00000000-0000-4000-8000-000000000000/c/0000-00000000.bin";
    EXPECT_TRUE(bucket->put(neighbour, sealed));
  });
  auto left = bucket->list("audio/" + r.owner + "/" + r.meeting + "/");
  ASSERT_TRUE(left) << left.error().safe_message();
  EXPECT_EQ(*left, std::vector<std::string>{});
  EXPECT_EQ(bucket->list("audio/").value_or(std::vector<std::string>{}), std::vector<std::string>{neighbour});
}

TEST(ServeStart, RemovesTemporaryFilesOlderThanAnHour) {
  testsupport::TempDir dir;
  const fs::path capture = dir.path() / "data/objects/audio/o/m/c";
  fs::create_directories(capture);
  const auto now = std::chrono::system_clock::now();
  const std::pair<const char*, std::chrono::minutes> files[] = {
      {"0001-aaaaaaaa.partial", 120min}, {"0002-bbbbbbbb.partial", 1min}, {"0003-cccccccc.bin", 120min}};
  for (auto [name, age] : files) {
    std::ofstream(capture / name) << "x";
    fs::last_write_time(capture / name, fs::file_time_type::clock::from_sys(now - age));
  }

  ServerProcess server({{"TALLYROOM_DATA_DIR", (dir.path() / "data").string()}});
  auto swept = server.wait_for_line([](std::string_view l) { return l.find("temporary files swept") != l.npos; });
  ASSERT_TRUE(swept) << server.err();
  EXPECT_NE(swept->find("\"removed\":1"), std::string::npos) << *swept;
  EXPECT_FALSE(fs::exists(capture / "0001-aaaaaaaa.partial"));
  EXPECT_TRUE(fs::exists(capture / "0002-bbbbbbbb.partial"));
  EXPECT_TRUE(fs::exists(capture / "0003-cccccccc.bin"));
  EXPECT_EQ(server.interrupt(), 0);
}

}  // namespace
