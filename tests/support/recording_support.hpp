// A small world for the recording tests: two users, their meetings and attendees, captures and
// uploaded chunks, on a TestApp (local storage, fake providers, manual clock).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/auth.hpp"
#include "recording/capture.hpp"
#include "support/builders.hpp"
#include "support/support.hpp"

namespace recording {

inline constexpr const char* kNow = "2025-03-04T12:00:00.000Z";

inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct World : testsupport::AppFixture {
  core::Session owner;
  core::Session other;

  World() {
    owner.id = "owner-1";
    owner.csrf = "csrf-owner";
    other.id = "owner-2";
    other.csrf = "csrf-other";
    for (const core::Session* s : {&owner, &other}) add_user(s->id);
  }

  std::string meeting(const core::Session& who, const std::string& title = "Weekly") {
    return testsupport::seed::meeting(*t->conn(), who.id, title, kNow);
  }
  std::string meeting() { return meeting(owner); }

  void attendee(const std::string& meeting_id, const std::string& name, bool consent) {
    testsupport::seed::attendee(*t->conn(), meeting_id, name, consent, kNow);
  }

  // A meeting of the owner that is recording, and its capture id.
  std::pair<std::string, std::string> recording() {
    std::string m = meeting();
    auto view = capture::start(app().store(), owner, m, true);
    EXPECT_TRUE(view) << (view ? "" : view.error().display());
    return {m, view ? view->id : std::string()};
  }

  capture::UploadResult upload(const std::string& meeting_id, const std::string& capture_id, std::int64_t seq,
                               std::string_view body, std::string_view type = "audio/wav",
                               std::optional<std::int64_t> offset = std::nullopt) {
    auto data = bytes(body);
    return capture::upload(app().recorder(), owner, meeting_id, capture_id, seq,
                           capture::Chunk{type, offset.value_or(seq * 15000), data});
  }

  std::string text(std::string_view sql, const std::vector<db::Value>& params = {}) {
    auto r = row(sql, params);
    return r.size() > 0 ? r.text(0) : std::string();
  }

  std::filesystem::path objects_dir() const { return t->config.data_dir / "objects"; }

  // Every stored object file (no temporary files), as paths relative to the objects directory.
  std::vector<std::string> objects() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(objects_dir(), ec)) return out;
    for (auto& e : std::filesystem::recursive_directory_iterator(objects_dir()))
      if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), objects_dir()).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The object keys of the stored chunk rows, sorted.
  std::vector<std::string> chunk_keys() {
    std::vector<std::string> out;
    auto rows = t->conn()->query("SELECT object_key FROM audio_chunks ORDER BY object_key");
    EXPECT_TRUE(rows);
    if (rows)
      for (auto& r : *rows) out.push_back(r.text(0));
    return out;
  }
};

}  // namespace recording
