#include "recording/audio_links.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/recording_support.hpp"

using base::ErrorKind;

namespace {

using namespace std::chrono_literals;
using recording::World;

constexpr std::int64_t kStart = 1741089600;  // 2025-03-04T12:00:00Z, the test clock's start

struct Fixture : World {
  std::string meeting;
  std::string capture;

  // Chunks 0, 1 and 2 of a stopped recording.
  Fixture() {
    std::tie(meeting, capture) = recording();
    for (int seq = 0; seq < 3; ++seq)
      EXPECT_TRUE(upload(meeting, capture, seq, "audio of chunk " + std::to_string(seq),
                         seq == 1 ? "audio/mpeg" : "audio/webm"));
    EXPECT_TRUE(capture::stop(app().recorder(), owner, meeting, capture::StopAsk::all_stored()));
  }

  std::string chunk(int seq) { return text("SELECT id FROM audio_chunks WHERE seq = ?1", {seq}); }

  std::optional<std::string> chunk_of(const std::string& token, const core::Session& who) {
    return audio_links::verify(t->url_key, token, audio_links::unix_seconds(t->now()), who.id);
  }
};

TEST(AudioLinks, TheTokenFormat) {
  crypto::Key key{};
  key[0] = 1;
  const std::string token = audio_links::make_token(key, 1741089900, "user-1", "chunk-9");
  const auto dot = token.find('.');
  ASSERT_NE(dot, std::string::npos);
  auto payload = crypto::base64url_decode(token.substr(0, dot));
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::string(payload->begin(), payload->end()), "1741089900|user-1|chunk-9");
  EXPECT_EQ(token.substr(dot + 1), crypto::sign_bytes(key, std::string_view("1741089900|user-1|chunk-9")));
  EXPECT_EQ(token.find('='), std::string::npos);
}

TEST(AudioLinks, IndexCountsKeptChunksInSequenceOrder) {
  Fixture f;
  ASSERT_TRUE(f.t->conn()->execute("UPDATE audio_chunks SET audio_deleted_at = ?1 WHERE seq = 1", {recording::kNow}));
  struct Case {
    std::int64_t index;
    std::optional<int> seq;  // none: not found
  } cases[] = {{0, 0}, {1, 2}, {2, std::nullopt}, {-5, 0}};
  for (const auto& c : cases) {
    auto token = audio_links::link(f.app().links(), f.owner, f.meeting, c.index);
    if (!c.seq) {
      ASSERT_FALSE(token) << c.index;
      EXPECT_EQ(token.error().kind(), ErrorKind::NotFound);
      continue;
    }
    ASSERT_TRUE(token) << c.index;
    EXPECT_EQ(f.chunk_of(*token, f.owner), f.chunk(*c.seq)) << c.index;
  }
  auto theirs = audio_links::link(f.app().links(), f.other, f.meeting, 0);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().kind(), ErrorKind::NotFound);
}

TEST(AudioLinks, AFetchOpensTheChunkForItsUserUntilItExpires) {
  Fixture f;
  auto token = audio_links::link(f.app().links(), f.owner, f.meeting, 1);
  ASSERT_TRUE(token);
  auto payload = crypto::base64url_decode(token->substr(0, token->find('.')));
  EXPECT_EQ(std::string(payload->begin(), payload->end()),
            std::to_string(kStart + 300) + "|" + f.owner.id + "|" + f.chunk(1));

  auto got = audio_links::fetch(f.app().links(), f.owner, *token);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->content_type, "audio/mpeg");
  EXPECT_EQ(std::string(got->audio.begin(), got->audio.end()), "audio of chunk 1");
  EXPECT_TRUE(audio_links::fetch(f.app().links(), f.owner, *token)) << "not single-use";

  auto stranger = audio_links::fetch(f.app().links(), f.other, *token);
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().kind(), ErrorKind::NotFound);

  f.t.clock->advance(300s);
  EXPECT_TRUE(audio_links::fetch(f.app().links(), f.owner, *token)) << "the second of its expiry still works";
  f.t.clock->advance(1s);
  auto late = audio_links::fetch(f.app().links(), f.owner, *token);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), ErrorKind::NotFound);
}

TEST(AudioLinks, EveryAlteredOrMalformedTokenIsRefused) {
  Fixture f;
  const std::string good = *audio_links::link(f.app().links(), f.owner, f.meeting, 0);
  ASSERT_TRUE(f.chunk_of(good, f.owner));
  const auto dot = good.find('.');
  const std::string payload = good.substr(0, dot);
  const std::string signature = good.substr(dot + 1);
  const auto& key = f.t->url_key;
  auto signed_token = [&](std::string_view text) {
    return crypto::base64url_encode(crypto::bytes_of(text)) + "." + crypto::sign_bytes(key, text);
  };

  std::vector<std::pair<std::string, std::string>> cases = {
      {"no dot", payload + signature},
      {"padding on the payload", payload + "=." + signature},
      {"upper-case signature", payload + "." +
                                   [&] {
                                     std::string s = signature;
                                     for (char& c : s)
                                       c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                     return s;
                                   }()},
      {"empty signature", payload + "."},
      {"two fields", signed_token(std::to_string(kStart + 300) + "|" + f.owner.id)},
      {"four fields", signed_token(std::to_string(kStart + 300) + "|" + f.owner.id + "|" + f.chunk(0) + "|x")},
      {"expiry not a number", signed_token("soon|" + f.owner.id + "|" + f.chunk(0))},
      {"expired", signed_token(std::to_string(kStart - 1) + "|" + f.owner.id + "|" + f.chunk(0))},
      {"another user's token", signed_token(std::to_string(kStart + 300) + "|" + f.other.id + "|" + f.chunk(0))},
      {"signed with another key",
       [&] {
         crypto::Key other{};
         std::string text = std::to_string(kStart + 300) + "|" + f.owner.id + "|" + f.chunk(0);
         return crypto::base64url_encode(crypto::bytes_of(text)) + "." + crypto::sign_bytes(other, text);
       }()},
  };
  // One changed character anywhere.
  for (std::size_t i = 0; i < good.size(); i += 7) {
    std::string changed = good;
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    if (changed[i] == good[i]) continue;
    cases.emplace_back("changed at " + std::to_string(i), changed);
  }
  for (const auto& [why, token] : cases) {
    EXPECT_FALSE(f.chunk_of(token, f.owner)) << why;
    auto r = audio_links::fetch(f.app().links(), f.owner, token);
    ASSERT_FALSE(r) << why;
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound) << why;
  }
  EXPECT_TRUE(
      f.chunk_of(signed_token("+" + std::to_string(kStart + 300) + "|" + f.owner.id + "|" + f.chunk(0)), f.owner))
      << "a signed expiry with a plus sign is a number";
}

TEST(AudioLinks, ALinkStopsWorkingWhenTheAudioOrTheMeetingGoes) {
  struct Case {
    const char* why;
    std::function<void(Fixture&)> change;
  } cases[] = {
      {"audio deleted after the link was made",
       [](Fixture& f) {
         ASSERT_TRUE(f.t->conn()->execute("UPDATE audio_chunks SET audio_deleted_at = ?1", {recording::kNow}));
       }},
      {"meeting being deleted",
       [](Fixture& f) {
         ASSERT_TRUE(f.t->conn()->execute("UPDATE meetings SET status = 'deleting' WHERE id = ?1", {f.meeting}));
       }},
      {"object gone from storage", [](Fixture& f) { std::filesystem::remove_all(f.objects_dir()); }},
      {"object altered",
       [](Fixture& f) {
         for (const auto& key : f.chunk_keys()) std::ofstream(f.objects_dir() / key) << std::string(64, 'z');
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto token = audio_links::link(f.app().links(), f.owner, f.meeting, 0);
    ASSERT_TRUE(token) << c.why;
    c.change(f);
    auto r = audio_links::fetch(f.app().links(), f.owner, *token);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound) << c.why;
  }
}

}  // namespace
