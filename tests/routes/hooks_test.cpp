// The signed calendar webhook and the change of an imported draft meeting: the module operation,
// the route in process with the manual clock, and the real server.
//
// Covers src/routes/hooks.cpp and src/meetings/calendar_change.cpp.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "domain/time.hpp"
#include "meetings/meetings.hpp"
#include "search/search.hpp"
#include "store/db.hpp"
#include "support/builders.hpp"
#include "support/support.hpp"
#include "top/route_table.hpp"
#include "web/router.hpp"

namespace {

using namespace std::chrono_literals;
using providers::calendar::CalendarEvent;
using testsupport::HeaderList;

// The server under test and the signing helper share this value; a signature made with other text
// stands for a sender that does not know the secret.
constexpr std::string_view kSecret = "segredo compartilhado";

// The parse result is dereferenced unchecked, so the argument must be a well-formed RFC 3339 time.
// An offset is honoured: 16:30:00-03:00 is the instant 19:30:00Z.
domain::time::Instant at(std::string_view text) { return *domain::time::parse_rfc3339(text); }

// A draft meeting as an import leaves it: source 'calendar' with its provider key and event id.
std::string imported(db::Connection& c, const std::string& owner, const std::string& provider,
                     const std::string& event_id, std::string_view now) {
  std::string id = testsupport::seed::meeting(c, owner, "Título antigo", now);
  // The seeded row becomes an imported one by direct SQL, without going through the import. The
  // agenda and the time zone get recognisable values so that a test can tell whether a later
  // change touched them.
  auto r = c.execute(
      "UPDATE meetings SET source = 'calendar', calendar_provider = ?1, external_event_id = ?2, agenda = 'Pauta', "
      "timezone = 'America/Sao_Paulo', starts_at = '2025-03-05T13:00:00.000Z', ends_at = '2025-03-05T14:00:00.000Z' "
      "WHERE id = ?3",
      {provider, event_id, id});
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns a string.
  EXPECT_TRUE(r) << r.error().detail();
  return id;
}

// The webhook body; `event` is the JSON object of the event.
std::string hook_body(const std::string& event_id, const std::string& owner, const std::string& provider,
                      const nlohmann::json& event) {
  // The dumped text is what gets signed, so it must be sent byte for byte; even one added space
  // afterwards makes the signature wrong. Here event_id names the delivery, while the id inside
  // the event names the calendar entry.
  return nlohmann::json{{"event_id", event_id}, {"owner_id", owner}, {"provider", provider}, {"event", event}}.dump();
}

// Times stay plain strings and are not parsed here, so a test can send malformed ones, such as a
// start without an offset.
nlohmann::json event_json(const std::string& id, const std::string& title, const std::string& starts,
                          const std::string& ends) {
  return {{"id", id}, {"title", title}, {"starts_at", starts}, {"ends_at", ends}};
}

// "sha256=" and the lowercase hex HMAC of "{timestamp}.{body}" under the secret.
std::string signature(std::string_view timestamp, std::string_view body, std::string_view secret = kSecret) {
  // The timestamp is part of the signed text, so neither it nor the body can be changed alone. For
  // timestamp 5 and body {} the HMAC covers "5.{}". Passing another secret gives a well-formed
  // signature that must be refused.
  return "sha256=" + crypto::sign_bytes(crypto::bytes_of(secret), fmt::format("{}.{}", timestamp, body));
}

std::string unix_seconds(domain::time::Instant t) {
  // Floor goes to the earlier whole second, so 12:00:00.999 gives the second of 12:00:00, the
  // value a sender would put in the header.
  return std::to_string(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::string upper(std::string s) {
  // The detour through unsigned char is needed because std::toupper is undefined for negative
  // values, which a plain char may hold.
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// ---- the change of the meeting ----

struct CalendarChange : ::testing::Test {
  testsupport::TestApp t;
  std::string meeting;

  // Two users exist so that a change sent for "bia" fails on ownership and not because the user is
  // missing; the unknown owner is a separate case. The single meeting belongs to "ana", provider
  // "fake" and event "ev-1".
  CalendarChange() {
    auto c = t->conn();
    testsupport::seed::user(*c, "ana", t->now_stamp());
    testsupport::seed::user(*c, "bia", t->now_stamp());
    meeting = imported(*c, "ana", "fake", "ev-1", "2025-03-01T00:00:00.000Z");
  }

  // Reads the row afresh on each call. Tests take the columns by position, from title at 0 to
  // status at 6, so a new column belongs at the end of the list. The row must exist, as the result
  // is dereferenced directly.
  db::Row stored() {
    return *t->conn()->query_one(
        "SELECT title, starts_at, ends_at, updated_at, agenda, timezone, status FROM meetings WHERE id = ?1",
        {meeting});
  }
  // Binds the meeting's id as ?1, so a statement passed here should refer to it that way. A failed
  // ASSERT leaves this helper only; the calling test goes on with the failure recorded.
  void sql(std::string_view statement) {
    auto r = t->conn()->execute(statement, {meeting});
    ASSERT_TRUE(r) << r.error().detail();
  }
  // Runs the module operation without the route, so no signature, limit or delivery record is
  // involved. The result has three outcomes: an error, true when the meeting changed, and false
  // when the event was ignored.
  base::Result<bool> change(std::string_view owner, std::string_view provider, const CalendarEvent& event) {
    const std::string now = t->now_stamp();
    return meetings::apply_calendar_change(t->store(), t->conn(), owner, provider, event, now);
  }
};

TEST_F(CalendarChange, OnlyTheOwnersDraftOfThatProviderAndEventFollows) {
  struct Case {
    const char* name;
    std::string owner, provider, event_id;
    const char* prepare;  // a statement on the meeting (?1) before the change, or null
    bool changed;
  };
  // Each refused case differs from the accepted first one in a single respect, either in the
  // owner, provider or event of the call or in the state of the meeting, so a wrong answer points
  // at one condition. Archiving does not stop a draft from following its event.
  const std::vector<Case> cases = {
      {"draft", "ana", "fake", "ev-1", nullptr, true},
      {"archived draft", "ana", "fake", "ev-1", "UPDATE meetings SET archived_at = updated_at WHERE id = ?1", true},
      {"another owner", "bia", "fake", "ev-1", nullptr, false},
      {"unknown owner", "nobody", "fake", "ev-1", nullptr, false},
      {"another provider key", "ana", "mac", "ev-1", nullptr, false},
      {"another event", "ana", "fake", "ev-2", nullptr, false},
      {"recording", "ana", "fake", "ev-1",
       "UPDATE meetings SET status = 'live', consent_confirmed_at = updated_at WHERE id = ?1", false},
      {"in review", "ana", "fake", "ev-1", "UPDATE meetings SET status = 'review' WHERE id = ?1", false},
      {"being deleted", "ana", "fake", "ev-1", "UPDATE meetings SET status = 'deleting' WHERE id = ?1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one meeting, so status, consent, archiving and title go back to the start
    // before each. Without this the title set by the first case would still be there in the
    // refused ones, and the old title could not be expected.
    sql("UPDATE meetings SET status = 'draft', consent_confirmed_at = NULL, archived_at = NULL, title = 'Título antigo' "
        "WHERE id = ?1");
    if (c.prepare) sql(c.prepare);
    auto event =
        CalendarEvent::timed(c.event_id, "Novo título", at("2025-03-06T15:00:00Z"), at("2025-03-06T16:30:00Z"));
    auto r = change(c.owner, c.provider, event);
    // An ignored event is a successful call that returns false, so the absence of an error is
    // checked first and the value after it.
    ASSERT_TRUE(r) << r.error().detail();
    EXPECT_EQ(*r, c.changed);
    EXPECT_EQ(stored().text(0), c.changed ? "Novo título" : "Título antigo");
  }
}

TEST_F(CalendarChange, SetsTitleAndTimesAndNothingElse) {
  // Counted before the change and compared at the end, since the seeding may already have written
  // audit rows.
  const auto audits = t->conn()->query_one("SELECT count(*) FROM audit_events")->i64(0);
  // The quarter of a second makes the expected updated_at exact and shows that it comes from the
  // app's clock with its milliseconds.
  t.clock->set(at("2025-03-04T12:00:00.250Z"));
  // The input needs tidying in three ways: blanks and the line break shrink to single spaces with
  // none at the ends, .123456 is cut to .123, and 16:30 at -03:00 is stored as 19:30Z.
  auto event = CalendarEvent::timed("ev-1", "  Revisão\n  semanal ", at("2025-03-06T15:00:00.123456Z"),
                                    at("2025-03-06T16:30:00-03:00"));
  ASSERT_EQ(change("ana", "fake", event), true);
  auto row = stored();
  EXPECT_EQ(row.text(0), "Revisão semanal");
  EXPECT_EQ(row.text(1), "2025-03-06T15:00:00.123Z");
  EXPECT_EQ(row.text(2), "2025-03-06T19:30:00.000Z");
  EXPECT_EQ(row.text(3), "2025-03-04T12:00:00.250Z");
  EXPECT_EQ(row.text(4), "Pauta");
  EXPECT_EQ(row.text(5), "America/Sao_Paulo");
  EXPECT_EQ(t->conn()->query_one("SELECT count(*) FROM audit_events")->i64(0), audits);
}

// Search follows the new title at once; a change that is ignored leaves the search row alone.
TEST_F(CalendarChange, SearchFindsTheNewTitleAndNotTheOld) {
  // The old title must be findable first; otherwise its absence after the change would prove
  // nothing.
  ASSERT_TRUE(search::reindex(t->conn(), meeting));
  core::Session ana;
  ana.id = "ana";
  // Returns the ids of the hits as "ana" sees them. A failed search is recorded as a failure and
  // gives an empty list, so an error cannot pass unnoticed as "nothing found".
  auto found = [&](std::string_view words) {
    auto r = search::search(t->store(), t->limiter, ana, words, 1, false);
    EXPECT_TRUE(r) << r.error().detail();
    std::vector<std::string> ids;
    if (r)
      for (const auto& hit : r->hits) ids.push_back(hit.meeting.id);
    return ids;
  };
  const std::vector<std::string> just_it{meeting};
  ASSERT_EQ(found("antigo"), just_it);

  auto event =
      CalendarEvent::timed("ev-1", "Revisão trimestral", at("2025-03-06T15:00:00Z"), at("2025-03-06T16:00:00Z"));
  ASSERT_EQ(change("ana", "fake", event), true);
  EXPECT_EQ(found("trimestral"), just_it);
  EXPECT_TRUE(found("antigo").empty());

  // This statement bypasses the module and only takes the meeting out of draft. The next event
  // must then be ignored, and both searches show that the index still holds the last title that
  // was applied.
  sql("UPDATE meetings SET status = 'review' WHERE id = ?1");
  event.title = "Outro nome";
  ASSERT_EQ(change("ana", "fake", event), false);
  EXPECT_TRUE(found("outro").empty());
  EXPECT_EQ(found("trimestral"), just_it);
}

TEST_F(CalendarChange, TitlesAreOneLineOfAtMost160Characters) {
  // Two hundred characters, with the limit falling inside the run of b: the kept part is 150 a and
  // 10 b, so a cut at another place would show.
  const std::string long_title = std::string(150, 'a') + std::string(50, 'b');
  // In the last case 160 e and a combining accent are 161 code points. Composing joins the final e
  // with the accent, which leaves 160 characters, and nothing is cut; cutting first would drop the
  // accent. The limit counts characters, as the result takes 161 bytes. A no-break space counts as
  // blank.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "Sem título"},
      {" \t\n\u00a0 ", "Sem título"},
      {long_title, long_title.substr(0, 160)},
      {std::string(160, 'e') + "\u0301", std::string(159, 'e') + "\u00e9"},  // composed first, then cut
  };
  for (const auto& [title, expected] : cases) {
    auto event = CalendarEvent::timed("ev-1", title, at("2025-03-06T15:00:00Z"), at("2025-03-06T16:00:00Z"));
    ASSERT_EQ(change("ana", "fake", event), true) << title;
    EXPECT_EQ(stored().text(0), expected);
  }
}

// ---- the route, in process ----

struct Webhook : ::testing::Test {
  // The secret is put into the configuration while the app is being assembled. Without one the
  // route answers that it is disabled, and none of the tests on this fixture would reach the
  // signature check.
  testsupport::TestApp t{core::Config{}, runtime::Context::With::NoRuntime, runtime::Context::Sizes{},
                         [](app::AppParts& parts) { parts.config.webhook_secret = std::string(kSecret); }};
  // Built from the app above, so it must stay declared after it: members are initialised in order
  // of declaration and destroyed in reverse.
  router::Table table = http::router(*t);
  std::string meeting;

  Webhook() {
    auto c = t->conn();
    testsupport::seed::user(*c, "ana", t->now_stamp());
    meeting = imported(*c, "ana", "fake", "ev-1", t->now_stamp());
  }

  // Sends exactly the timestamp and signature it is given, right or wrong, straight into the
  // routing table without a socket. An empty forwarded_for leaves that header out altogether
  // instead of sending it empty.
  http::Response post(const std::string& body, const std::string& timestamp, const std::string& sig,
                      const std::string& forwarded_for = "") {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/hooks/calendar";
    req.headers.add("X-Tallyroom-Timestamp", timestamp);
    req.headers.add("X-Tallyroom-Signature", sig);
    if (!forwarded_for.empty()) req.headers.add("X-Forwarded-For", forwarded_for);
    req.body = body;
    return table.handle(req);
  }
  // Signed with the clock's current second.
  http::Response deliver(const std::string& body) {
    // The time comes from the manual clock, so a delivery stays fresh after a test advances it.
    // The same string goes into the header and the signature; reading the clock twice could give
    // two different seconds.
    auto ts = unix_seconds(t->now());
    return post(body, ts, signature(ts, body));
  }
  // Only the delivery id and the times vary; the calendar event is "ev-1" throughout. Two calls
  // with different ids are therefore two deliveries about the same meeting.
  std::string change(const std::string& event_id, const std::string& starts = "2025-03-06T15:00:00Z",
                     const std::string& ends = "2025-03-06T16:00:00Z") {
    return hook_body(event_id, "ana", "fake", event_json("ev-1", "Novo título", starts, ends));
  }
  std::int64_t recorded() { return t->conn()->query_one("SELECT count(*) FROM provider_events")->i64(0); }
  db::Row stored() {
    return *t->conn()->query_one("SELECT title, starts_at, ends_at FROM meetings WHERE id = ?1", {meeting});
  }
};

TEST_F(Webhook, TheTimestampMayBeFiveMinutesAwayEitherWay) {
  const auto now = at("2025-03-04T12:00:00.999Z");  // the fraction is dropped, never rounded
  t.clock->set(now);
  const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Both ends of the window are inclusive. With the clock at 12:00:00.999 an offset of -300 means
  // 11:55:00, which is accepted since the clock counts as 12:00:00; rounded up to 12:00:01 it
  // would be 301 seconds away and refused.
  const std::vector<std::pair<std::int64_t, int>> cases = {{-300, 200}, {300, 200}, {0, 200}, {-301, 401}, {301, 401}};
  int n = 0;
  for (const auto& [offset, status] : cases) {
    // A new delivery id for each offset keeps an accepted case from being a duplicate of the one
    // before.
    const std::string body = change("delivery-" + std::to_string(n++));
    const std::string ts = std::to_string(secs + offset);
    auto r = post(body, ts, signature(ts, body));
    EXPECT_EQ(r.status, status) << offset << " " << r.body;
    if (status == 401) {
      EXPECT_EQ(r.body, R"({"error":"signature"})");
    }
  }
}

TEST_F(Webhook, TimestampsThatAreNoNumberOrOverflowAreStale) {
  const std::string body = change("d");
  // The signature matches each odd timestamp as written, so the refusal can only come from reading
  // it as a number. The two long values lie one beyond the ends of a signed 64-bit integer:
  // 9223372036854775807 is the largest that fits and -9223372036854775808 the smallest.
  for (std::string ts : {"", "abc", "1741089600.0", "0x10", "9223372036854775808", "-9223372036854775809",
                         " 1741089600", "1741089600 ", "1741089600\t", "++1741089600"}) {
    auto r = post(body, ts, signature(ts, body));
    EXPECT_EQ(r.status, 401) << "[" << ts << "]";
  }
  EXPECT_EQ(recorded(), 0);
}

// The delivery is recorded and applied in one transaction: when the change fails after the
// record was written, the record goes with it, and the sender's next attempt is applied. Nothing
// may take the record back afterwards (deleting it is refused here), as nothing does after a crash.
TEST_F(Webhook, AChangeThatFailsLeavesNoRecordAndTheNextAttemptApplies) {
  {
    auto c = t->conn();
    // The first trigger makes the update of the meeting fail inside the delivery. The second makes
    // any attempt to delete the record fail as well, so an empty table afterwards can only be the
    // work of a rollback.
    ASSERT_TRUE(c->execute_batch(
        "CREATE TRIGGER refuse BEFORE UPDATE ON meetings BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TRIGGER keep BEFORE DELETE ON provider_events BEGIN SELECT RAISE(ABORT, 'kept'); END;"));
  }
  const std::string body = change("d1");
  auto r = deliver(body);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"error":"retry"})");
  EXPECT_EQ(r.headers.first("content-type"), "application/json");
  EXPECT_EQ(recorded(), 0) << "the record rolled back with the change";

  // Only the refusal of the update is lifted. The other trigger stays, so the second attempt must
  // succeed without clearing anything left by the first.
  ASSERT_TRUE(t->conn()->execute_batch("DROP TRIGGER refuse;"));
  r = deliver(body);
  EXPECT_EQ(r.body, R"({"status":"applied"})") << "not a duplicate";
  EXPECT_EQ(stored().text(0), "Novo título");
  EXPECT_EQ(recorded(), 1);
}

// Deliveries of one event that arrive together: one is applied, the other is a duplicate.
TEST_F(Webhook, OfTwoSimultaneousDeliveriesOneIsAppliedAndTheOtherADuplicate) {
  // A race shows up only with some timings, hence the repetition. The 40 deliveries stay below the
  // limit of 300 a minute, which counts here because the manual clock does not move.
  for (int round = 0; round < 20; ++round) {
    const std::string body = change(fmt::format("together-{}", round));
    // Both threads wait here until the other has arrived, so that the two requests start as close
    // together as possible.
    std::latch start(2);
    // Each thread writes its own element and the vector is not resized, so no lock is needed; the
    // joins come before the answers are read.
    std::vector<std::string> answers(2);
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < 2; ++i)
      senders.emplace_back([&, i] {
        start.arrive_and_wait();
        answers[i] = deliver(body).body;
      });
    for (auto& s : senders) s.join();
    // Either thread may win. Sorting puts "applied" before "duplicate", so one comparison serves
    // both outcomes.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<std::string>{R"({"status":"applied"})", R"({"status":"duplicate"})"}))
        << "round " << round;
  }
  EXPECT_EQ(recorded(), 20);
}

TEST_F(Webhook, AnEndBeforeTheStartStoresTheStart) {
  // The end lies an hour before the start. The delivery is not refused: the meeting gets the new
  // start and an end equal to it, a length of zero.
  auto r = deliver(change("d1", "2025-03-06T15:00:00Z", "2025-03-06T14:00:00Z"));
  EXPECT_EQ(r.body, R"({"status":"applied"})");
  EXPECT_EQ(stored().text(1), "2025-03-06T15:00:00.000Z");
  EXPECT_EQ(stored().text(2), "2025-03-06T15:00:00.000Z");
}

TEST_F(Webhook, AMeetingPastDraftIsIgnoredAndTheDeliveryStillRecorded) {
  ASSERT_TRUE(t->conn()->execute("UPDATE meetings SET status = 'review' WHERE id = ?1", {meeting}));
  // An ignored delivery uses up its id too. Sent again it is a duplicate, so it would not be
  // applied later even if the meeting became a draft again.
  EXPECT_EQ(deliver(change("d1")).body, R"({"status":"ignored"})");
  EXPECT_EQ(recorded(), 1);
  EXPECT_EQ(deliver(change("d1")).body, R"({"status":"duplicate"})");
  EXPECT_EQ(stored().text(0), "Título antigo");
}

TEST_F(Webhook, TheSameEventIdOfAnotherProviderIsANewDelivery) {
  EXPECT_EQ(deliver(change("d1")).body, R"({"status":"applied"})");
  auto other =
      hook_body("d1", "ana", "mac", event_json("ev-1", "Outro", "2025-03-06T15:00:00Z", "2025-03-06T16:00:00Z"));
  // The meeting was imported from "fake", so the delivery from "mac" finds nothing to change. It
  // is still recorded beside the first, because a record is told apart by provider and delivery id
  // together.
  EXPECT_EQ(deliver(other).body, R"({"status":"ignored"})");
  EXPECT_EQ(recorded(), 2);
}

// Junk never silences the sender, nor escapes its limit by changing the client it claims: every
// refusal counts under one limit of 300 a minute, and a correctly signed delivery right after
// 400 of them is applied.
TEST_F(Webhook, RefusalsShareOneLimitWhateverClientTheyClaim) {
  const std::string body = change("d1");
  const std::string ts = unix_seconds(t->now());
  // Ten minutes is twice the permitted distance. This entry is signed correctly for its own
  // timestamp, so age is the one thing wrong with it.
  const std::string stale = unix_seconds(t->now() - 10min);
  struct Case {
    const char* name;
    std::string timestamp, sig;
  };
  const std::vector<Case> junk = {
      {"no signature", ts, ""},
      {"wrong secret", ts, signature(ts, body, "outro segredo")},
      {"stale", stale, signature(stale, body)},
  };
  // The three kinds of refusal take turns, and each attempt claims another client: i / 256 and i %
  // 256 form the last two parts of the address, so attempt 300 ends in 1 and 44. Attempts 301 to
  // 400 get 429 despite their new addresses, so neither the kind nor the claimed client opens a
  // new count.
  for (int i = 1; i <= 400; ++i) {
    const Case& c = junk[static_cast<std::size_t>(i) % junk.size()];
    auto r = post(body, c.timestamp, c.sig, fmt::format("10.0.{}.{}", i / 256, i % 256));
    ASSERT_EQ(r.status, i <= 300 ? 401 : 429) << i << " " << c.name;
    ASSERT_EQ(r.body, i <= 300 ? R"({"error":"signature"})" : R"({"error":"rate limited"})") << i;
  }
  EXPECT_EQ(post(body, ts, "").status, 429) << "nor without a forwarded address";
  // The refusals are already over their limit at this point, so this passes only if signed
  // deliveries are counted apart from them.
  auto genuine = deliver(body);
  EXPECT_EQ(genuine.status, 200);
  EXPECT_EQ(genuine.body, R"({"status":"applied"})");
  EXPECT_EQ(stored().text(0), "Novo título");

  t.clock->advance(60s);  // a new window
  // The signature is still missing, so the request is refused either way; 401 in place of 429
  // shows that the count began again.
  EXPECT_EQ(post(body, ts, "", "198.51.100.9").status, 401);
}

// Correctly signed deliveries keep their limit of 300 a minute, whoever sends them; refusals still
// answer as refusals once it is used up.
TEST_F(Webhook, SignedDeliveriesShareTheLimit) {
  // Each delivery has its own id and all share one clock minute. The first 300 are accepted and
  // number 301 is turned away.
  for (int i = 1; i <= 301; ++i) {
    auto r = deliver(change(fmt::format("d{}", i)));
    ASSERT_EQ(r.status, i <= 300 ? 200 : 429) << i << " " << r.body;
    if (i > 300) {
      EXPECT_EQ(r.body, R"({"error":"rate limited"})");
    }
  }
  // The delivery over the limit left no record, so its sender can repeat it later without being
  // told it is a duplicate.
  EXPECT_EQ(recorded(), 300);
  const std::string ts = unix_seconds(t->now());
  // An unsigned request still gets 401 while signed ones get 429: the two counts are independent
  // in this direction as well.
  EXPECT_EQ(post(change("x"), ts, "").status, 401);
  const std::string body = change("d302");
  EXPECT_EQ(post(body, ts, signature(ts, body), "203.0.113.7").status, 429) << "one limit for every sender";
  t.clock->advance(60s);
  EXPECT_EQ(deliver(change("d303")).status, 200);
}

TEST_F(Webhook, RefusalsWriteNothing) {
  const std::string ts = unix_seconds(t->now());
  const std::string good = change("d1");
  struct Case {
    const char* name;
    std::string body, sig;
    int status;
  };
  // The first two fail at the signature, the second because one trailing space changes the signed
  // bytes although the JSON means the same. The last two are signed correctly and get as far as
  // the body, where a list is no hook and "2025-03-06 15:00" has neither the T nor an offset.
  const std::vector<Case> cases = {
      {"wrong secret", good, signature(ts, good, "outro segredo"), 401},
      {"signed another body", good + " ", signature(ts, good), 401},
      {"not a hook", "[]", signature(ts, "[]"), 400},
      {"times", change("d1", "2025-03-06 15:00"), signature(ts, change("d1", "2025-03-06 15:00")), 400},
  };
  for (const auto& c : cases) {
    auto r = post(c.body, ts, c.sig);
    EXPECT_EQ(r.status, c.status) << c.name;
  }
  EXPECT_EQ(recorded(), 0);
  EXPECT_EQ(stored().text(0), "Título antigo");
}

// ---- the real server ----

// One delivery as a calendar bridge sends it: no cookie, no content type.
testsupport::HttpResponse send_hook(const testsupport::ServerProcess& server, const std::string& body,
                                    const std::string& timestamp, const std::string& sig, HeaderList extra = {}) {
  HeaderList headers{{"X-Tallyroom-Timestamp", timestamp}, {"X-Tallyroom-Signature", sig}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return testsupport::http_call(server.url(), {"POST", "/hooks/calendar", headers, body});
}

testsupport::HttpResponse send_signed(const testsupport::ServerProcess& server, const std::string& body) {
  // The server is a separate process running on real time, so the system clock is used here and
  // not a manual one.
  auto ts = unix_seconds(std::chrono::system_clock::now());
  return send_hook(server, body, ts, signature(ts, body));
}

// Searched for in the server's log as a literal piece of a line, so it must change together with
// the message the server writes.
constexpr std::string_view kRejected = "calendar webhook rejected: bad signature or stale timestamp";

// The warning lines written so far.
std::size_t warnings(const testsupport::ServerProcess& server) {
  // Counts over the whole log since the server started, so callers compare with a running total.
  // Each matching line is also checked for its level and target, which means a wrong one fails the
  // test during the count.
  std::size_t n = 0;
  for (const auto& line : server.lines())
    if (line.find(kRejected) != std::string::npos) {
      EXPECT_NE(line.find(R"("level":"WARN")"), std::string::npos) << line;
      EXPECT_NE(line.find(R"("target":"tallyroom::http")"), std::string::npos) << line;
      ++n;
    }
  return n;
}

// Waits until the server has written `n` warning lines.
::testing::AssertionResult wait_warnings(const testsupport::ServerProcess& server, std::size_t n) {
  // The line may reach the log after the answer reaches the client, so the count is polled. At
  // least n is enough here; a test that needs the exact number compares it separately.
  return testsupport::eventually([&] { return warnings(server) >= n; }, std::to_string(n) + " warning lines",
                                 [&] { return server.describe(); });
}

// The order of the members matters: the server must be running before the sign-up, and the
// constructor then looks up the id of the new user, which a hook body needs as its owner.
struct HookServer {
  testsupport::ServerProcess server{
      {{"TALLYROOM_WEBHOOK_SECRET", std::string(kSecret)}, {"TALLYROOM_CALENDAR_PROVIDER", "fake"}}};
  testsupport::Person ana = testsupport::sign_up(server, "ana@example.com", "UTC");
  std::string owner;

  HookServer() {
    testsupport::ServerDb db(server);
    owner = db.row("SELECT id FROM users WHERE email = 'ana@example.com'").text(0);
  }
  // The times are fixed and valid, so that a test on this body varies only ids, title or provider.
  std::string body(const std::string& event_id, const std::string& event, const std::string& title,
                   const std::string& provider = "fake") {
    return hook_body(event_id, owner, provider,
                     event_json(event, title, "2025-03-10T13:00:00-03:00", "2025-03-10T14:30:00-03:00"));
  }
};

// The whole road: a demo event imported through the agenda, then its change through the webhook.
TEST(CalendarHookOverHttp, AnImportedDemoEventFollowsItsChange) {
  HookServer s;
  auto agenda = testsupport::http_get(s.server.url(), "/calendar?view=list", s.ana.headers());
  ASSERT_EQ(agenda.status, 200) << agenda.body;
  std::smatch form;
  // Takes the event id and the date from the first import form on the page, the values a browser
  // would post. The pattern follows the markup exactly, so a change in the order of the hidden
  // fields breaks it.
  ASSERT_TRUE(std::regex_search(
      agenda.body, form,
      std::regex(
          R"re(action="/calendar/import" class="inline"><input type="hidden" name="csrf" value="[^"]*"><input type="hidden" name="event_id" value="([^"]*)"><input type="hidden" name="date" value="([^"]*)">)re")))
      << agenda.body;
  auto imported_answer =
      testsupport::post_as(s.server, s.ana, "/calendar/import", {{"event_id", form[1].str()}, {"date", form[2].str()}});
  ASSERT_EQ(imported_answer.status, 303) << imported_answer.body;
  const std::string location = imported_answer.header("location").value_or("");
  ASSERT_TRUE(location.ends_with("?ok=imported")) << location;
  // "/meetings/" is 10 characters long and the id after it 36; what follows is the query checked
  // above.
  const std::string meeting = location.substr(10, 36);
  std::string event_id;
  {
    // The stored event id is read back instead of being taken from the form, since the webhook
    // finds the meeting by what the import saved.
    testsupport::ServerDb db(s.server);
    auto row = db.row("SELECT calendar_provider, external_event_id FROM meetings WHERE id = ?1", {meeting});
    ASSERT_EQ(row.text(0), "fake");
    event_id = row.text(1);
  }

  auto body = hook_body(
      "delivery-1", s.owner, "fake",
      event_json(event_id, "Investidores, remarcado", "2031-05-06T09:15:00-03:00", "2031-05-06T10:00:00-03:00"));
  auto r = send_signed(s.server, body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"applied"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto page = testsupport::http_get(s.server.url(), "/meetings/" + meeting, s.ana.headers());
  EXPECT_NE(page.body.find("Investidores, remarcado"), std::string::npos);
  // Opens the database anew for each read. updated_at is among the columns so that a repeated
  // delivery which wrote the same title and times again would still be noticed.
  auto stored = [&] {
    testsupport::ServerDb db(s.server);
    return db.row("SELECT title, starts_at, ends_at, updated_at FROM meetings WHERE id = ?1", {meeting});
  };
  const db::Row applied = stored();
  // The event was sent at -03:00 and is stored in UTC, so 09:15 becomes 12:15 and 10:00 becomes
  // 13:00.
  EXPECT_EQ(applied.text(0), "Investidores, remarcado");
  EXPECT_EQ(applied.text(1), "2031-05-06T12:15:00.000Z");
  EXPECT_EQ(applied.text(2), "2031-05-06T13:00:00.000Z");

  // The same delivery again, even with other content, changes nothing.
  auto again = hook_body("delivery-1", s.owner, "fake",
                         event_json(event_id, "Outro título", "2031-05-08T09:15:00Z", "2031-05-08T10:00:00Z"));
  // The body is signed anew each time, so both repeats pass the signature check and are stopped by
  // the delivery id alone. The second also shows that the content is not compared.
  EXPECT_EQ(send_signed(s.server, body).body, R"({"status":"duplicate"})");
  EXPECT_EQ(send_signed(s.server, again).body, R"({"status":"duplicate"})");
  const db::Row after = stored();
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(after.text(i), applied.text(i)) << i;

  // Once recording has started, a new delivery is ignored.
  {
    testsupport::ServerDb db(s.server);
    db.run("UPDATE meetings SET status = 'live', consent_confirmed_at = updated_at WHERE id = ?1", {meeting});
  }
  r = send_signed(s.server,
                  hook_body("delivery-2", s.owner, "fake",
                            event_json(event_id, "Tarde demais", "2031-05-07T09:15:00Z", "2031-05-07T10:00:00Z")));
  EXPECT_EQ(r.body, R"({"status":"ignored"})");
  EXPECT_EQ(stored().text(0), "Investidores, remarcado");
  EXPECT_EQ(s.server.interrupt(), 0);
}

TEST(CalendarHookOverHttp, SignaturesAndTimestamps) {
  HookServer s;
  // No meeting has this event, so a delivery that gets past the signature ends as "ignored". That
  // answer is how the accepted case at the end is recognised.
  const std::string body = s.body("d1", "ev-unknown", "Título");
  const std::string now = unix_seconds(std::chrono::system_clock::now());
  const std::string old = unix_seconds(std::chrono::system_clock::now() - 10min);
  const std::string digest = crypto::sign_bytes(crypto::bytes_of(kSecret), now + "." + body);
  struct Case {
    const char* name;
    std::string timestamp, sig;
  };
  // The first two carry the right digest in the wrong form. The next two are signed correctly for
  // the timestamp they send, so the timestamp itself is at fault. In the last the header says "+N"
  // while the signature covers "N", so the signed texts differ.
  const std::vector<Case> refused = {
      {"upper-case hex", now, "sha256=" + upper(digest)},
      {"bare digest", now, digest},
      {"ten minutes old", old, signature(old, body)},
      {"followed by a space", now + " ", signature(now + " ", body)},
      {"plus sign not signed", "+" + now, signature(now, body)},
  };
  std::size_t seen = 0;
  for (const auto& c : refused) {
    auto r = send_hook(s.server, body, c.timestamp, c.sig);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.body, R"({"error":"signature"})") << c.name;
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Waiting for each line before the next request ties the warning to its case; one refusal must
    // add one line.
    EXPECT_TRUE(wait_warnings(s.server, ++seen)) << c.name;
  }

  // The sign is part of what was signed; any content type is taken as raw bytes.
  auto r = send_hook(s.server, body, "+" + now, signature("+" + now, body), {{"Content-Type", "text/plain"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"status":"ignored"})");
  // The accepted delivery must add no warning, so the total is still the five from the refusals.
  EXPECT_EQ(warnings(s.server), seen);
  EXPECT_EQ(s.server.interrupt(), 0);
}

TEST(CalendarHookOverHttp, BodiesAndTheirLimits) {
  HookServer s;
  auto event_without_title =
      nlohmann::json{{"id", "ev"}, {"starts_at", "2025-03-10T13:00:00Z"}, {"ends_at", "2025-03-10T14:00:00Z"}};
  // Only the start lacks its offset; the end is valid, so the error about times comes from the
  // start alone.
  auto no_offset = event_json("ev", "T", "2025-03-10T13:00:00", "2025-03-10T14:00:00Z");
  const std::string two_byte = "\u00e7";
  // The string constructor can repeat one char only, and this character takes two bytes in UTF-8.
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  // Limits count bytes: 100 two-byte characters make 200 and pass, 101 make 202 and fail. The
  // overlong id with a bad time answers "times", which shows that times are checked before
  // lengths. An unknown key is tolerated, but text after the JSON object is not. Accepted cases
  // have different ids, so none is a duplicate of another.
  const std::vector<Case> cases = {
      {"event without title", hook_body("a", s.owner, "fake", event_without_title), 400, R"({"error":"payload"})"},
      {"extra top-level key",
       nlohmann::json{{"event_id", "b"},
                      {"owner_id", s.owner},
                      {"provider", "fake"},
                      {"extra", 1},
                      {"event", event_json("ev", "T", "2025-03-10T13:00:00Z", "2025-03-10T14:00:00Z")}}
           .dump(),
       200, R"({"status":"ignored"})"},
      {"start without offset", hook_body("c", s.owner, "fake", no_offset), 400, R"({"error":"times"})"},
      {"times before limits", hook_body(std::string(201, 'x'), s.owner, "fake", no_offset), 400,
       R"({"error":"times"})"},
      {"event id of 200 bytes", s.body(std::string(200, 'e'), "ev", "T"), 200, R"({"status":"ignored"})"},
      {"event id of 201 bytes", s.body(std::string(201, 'e'), "ev", "T"), 400, R"({"error":"payload"})"},
      {"100 two-byte characters", s.body(repeat(two_byte, 100), "ev", "T"), 200, R"({"status":"ignored"})"},
      {"101 two-byte characters", s.body(repeat(two_byte, 101), "ev", "T"), 400, R"({"error":"payload"})"},
      {"provider of 40 bytes", s.body("f", "ev", "T", std::string(40, 'p')), 200, R"({"status":"ignored"})"},
      {"provider of 41 bytes", s.body("g", "ev", "T", std::string(41, 'p')), 400, R"({"error":"payload"})"},
      {"second object after the hook", s.body("h", "ev", "T") + "{}", 400, R"({"error":"payload"})"},
  };
  for (const auto& c : cases) {
    auto r = send_signed(s.server, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // The router refuses a body over its limit before the webhook sees it.
  EXPECT_EQ(send_signed(s.server, s.body(std::string(65536, 'z'), "ev", "T")).status, 413);
  EXPECT_EQ(s.server.interrupt(), 0);
}

TEST(CalendarHookOverHttp, DisabledWithoutTheSecretAndLimitedBeforeThat) {
  // Started without settings, so it has no webhook secret. The requests below are signed all the
  // same, to show that a signature makes no difference then.
  testsupport::ServerProcess server;
  const std::string body =
      hook_body("d", "u", "fake", event_json("ev", "T", "2025-03-10T13:00:00Z", "2025-03-10T14:00:00Z"));
  // Answers of a disabled webhook count towards the limit too. These 300 use it up, and the next
  // request, with nothing in it, gets 429 instead of 404, so the limit is looked at first.
  for (int i = 1; i <= 300; ++i) {
    auto r = send_signed(server, body);
    ASSERT_EQ(r.status, 404) << i << " " << r.body;
    ASSERT_EQ(r.body, R"({"error":"disabled"})");
  }
  auto r = send_hook(server, "", "", "");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, R"({"error":"rate limited"})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The limit is used up by now, yet a GET gets 405: the method is refused before the webhook's
  // own checks.
  EXPECT_EQ(testsupport::http_get(server.url(), "/hooks/calendar").status, 405);
  EXPECT_EQ(server.interrupt(), 0);
}

}  // namespace
