// The App made whole from its parts, the meeting record's rules (src/core/meeting.cpp), the ids
// of new rows (src/core/store.cpp) and the lock rule of the App's database.
#include "app/app.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/support.hpp"
#include "top/boot.hpp"

using base::ErrorKind;
using core::Meeting;

namespace {

using namespace std::chrono_literals;
using domain::time::Instant;
using Status = core::MeetingStatus;

TEST(TestApp, BuildsOnAFreshDirectory) {
  testsupport::TestApp t;
  auto c = t->conn();
  auto row = c->query_one("SELECT max(version) FROM schema_migrations");
  ASSERT_TRUE(row);
  // This is the highest migration number, so adding a migration means raising it here too.
  EXPECT_EQ(row->i64(0), 5);
  EXPECT_EQ(t->now_stamp(), "2025-03-04T12:00:00.000Z") << "three fractional digits also at a whole second";
}

// ---- Meetings ----

constexpr const char* kOwner = "owner-1";
// A second owner, needed to show that one user's meetings stay hidden from another.
constexpr const char* kOther = "owner-2";

// The one bound value serves as id, display name and the local part of the email, so distinct ids
// also give distinct emails. A failed insert marks the test as failed but ends only this helper,
// because ASSERT returns from the function it stands in.
void add_user(db::Connection& c, const std::string& id) {
  ASSERT_TRUE(c.execute(
      "INSERT INTO users (id, email, display_name, password_hash, created_at) VALUES (?1, ?1 || '@example.com', ?1, 'h', "
      "'2025-01-01T00:00:00.000Z')",
      {id}));
}

// Writes the row straight in SQL, so a test can start from any status without passing through
// set_status. Both stamps lie in January, earlier than the March stamps the tests pass in, which
// makes a changed updated_at easy to tell from an untouched one.
std::string add_meeting(db::Connection& c, const std::string& owner, Status status,
                        std::optional<std::string> detail = std::nullopt) {
  std::string id = app::new_id();
  auto r = c.execute(
      "INSERT INTO meetings (id, owner_id, title, timezone, source, status, status_detail, consent_confirmed_at, "
      "created_at, updated_at) VALUES (?1, ?2, 'Weekly', 'UTC', 'manual', ?3, ?4, '2025-01-01T00:00:00.000Z', "
      "'2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z')",
      {id, owner, status.word(), detail});
  // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. The id
  // is returned even if the insert failed.
  EXPECT_TRUE(r) << (r ? "" : r.error().detail());
  return id;
}

// The row as stored, whatever its status.
Meeting load(db::Connection& c, const std::string& id) {
  auto m = app::query_meeting(c, fmt::format("SELECT {} FROM meetings WHERE id = ?1", app::MEETING_COLUMNS), {id});
  EXPECT_TRUE(m);
  // A failed query gives a default Meeting, so the caller goes on to fail on its own checks and
  // never dereferences an error.
  return m ? *m : Meeting{};
}

// The joined column list names the same columns in the same order.
TEST(MeetingColumns, TheAliasedListMatchesThePlainOne) {
  // Rebuilds the plain list by dropping each "m." prefix and keeping all other text, spaces
  // included. From "m.id, m.title" the first pass adds "id," and the second adds the space and
  // then "title", which gives "id, title".
  std::string plain;
  std::string_view rest = app::MEETING_COLUMNS_M;
  while (!rest.empty()) {
    auto at = rest.find("m.");
    ASSERT_NE(at, std::string_view::npos);
    plain += rest.substr(0, at);
    rest.remove_prefix(at + 2);
    auto comma = rest.find(',');
    // The comma is copied along with the name before it. The last column has none, so the whole
    // remainder is taken and the loop ends.
    plain += rest.substr(0, comma == std::string_view::npos ? rest.size() : comma + 1);
    rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
  }
  EXPECT_EQ(plain, app::MEETING_COLUMNS);
}

// A fresh app with both owners already stored. The connection taken in the constructor is given
// back when the constructor ends, before the test body asks for its own.
struct Fixture {
  testsupport::TestApp t;
  Fixture() {
    auto c = t->conn();
    add_user(*c, kOwner);
    add_user(*c, kOther);
  }
};

using Move = std::pair<Status, Status>;

// The moves a person may make, and those the worker may make, by the meeting life cycle.
const std::set<Move> kPersonMoves = {
    {Status::Draft, Status::Live},      {Status::Draft, Status::Review},        {Status::Draft, Status::Deleting},
    {Status::Live, Status::Processing}, {Status::Processing, Status::Deleting}, {Status::Failed, Status::Processing},
    {Status::Failed, Status::Review},   {Status::Failed, Status::Deleting},     {Status::Review, Status::Published},
    {Status::Review, Status::Deleting}, {Status::Published, Status::Review},    {Status::Published, Status::Deleting},
};
// Both sets allow deletion from the same five statuses and neither allows it from Live. Only the
// worker may end Processing with Failed or Review; a person can only delete from there. No set
// holds a move from a status to itself, so those are expected to be refused.
const std::set<Move> kWorkerMoves = {
    {Status::Processing, Status::Failed},   {Status::Processing, Status::Review}, {Status::Draft, Status::Deleting},
    {Status::Processing, Status::Deleting}, {Status::Failed, Status::Deleting},   {Status::Review, Status::Deleting},
    {Status::Published, Status::Deleting},
};

TEST(SetStatus, EveryMoveAllowedOrRefusedAsTheLifeCycleSays) {
  Fixture f;
  auto c = f.t->conn();
  for (bool worker : {false, true}) {
    for (Status from : domain::status::ALL) {
      for (Status to : domain::status::ALL) {
        // Each pair gets its own row, because an allowed move changes the row it was tried on.
        const std::string id = add_meeting(*c, kOwner, from, "before");
        const Meeting loaded = load(*c, id);
        auto r = app::set_status(c, loaded, to, worker, std::string("after"), "2025-03-04T12:00:00.000Z");
        // The expected answer comes from the sets above and not from the domain code, so a changed
        // rule there shows up here as a failure.
        const bool allowed = (worker ? kWorkerMoves : kPersonMoves).contains({from, to});
        const std::string what = fmt::format("{} -> {} by {}", from.word(), to.word(), worker ? "worker" : "person");
        EXPECT_EQ(r.has_value(), allowed) << what;
        const Meeting after = load(*c, id);
        if (allowed) {
          EXPECT_EQ(after.status, to) << what;
          EXPECT_EQ(after.status_detail, "after") << what;
          EXPECT_EQ(after.updated_at, "2025-03-04T12:00:00.000Z") << what;
        } else {
          EXPECT_EQ(r.error().kind(), ErrorKind::Conflict) << what;
          // set_status must hand on the life cycle's own error unchanged, including its sentence.
          EXPECT_EQ(r.error(), domain::status::transition(from, to, worker).error()) << what;
          EXPECT_EQ(after.status, from) << what << ": a refused move changes nothing";
          EXPECT_EQ(after.status_detail, "before") << what;
          EXPECT_EQ(after.updated_at, "2025-01-01T00:00:00.000Z") << what;
        }
      }
    }
  }
}

TEST(SetStatus, RefusalSentences) {
  // Some refusals have a sentence of their own, and the rest fall back to one naming both
  // statuses. Processing to Processing says the transcription is already queued, while Review to
  // Review uses the general form. Live to Deleting reads the same for a person and for the worker.
  const struct {
    Status from, to;
    bool worker;
    const char* sentence;
  } cases[] = {
      {Status::Draft, Status::Live, true, "A gravação só começa numa reunião que ainda não foi gravada."},
      {Status::Live, Status::Deleting, false, "Pare a gravação antes de apagar."},
      {Status::Live, Status::Deleting, true, "Pare a gravação antes de apagar."},
      {Status::Processing, Status::Review, false, "Não dá para passar de Transcrevendo para Em revisão."},
      {Status::Processing, Status::Processing, false, "A transcrição já está na fila."},
      {Status::Deleting, Status::Deleting, false, "Não dá para passar de Apagando para Apagando."},
      {Status::Review, Status::Review, false, "Não dá para passar de Em revisão para Em revisão."},
      {Status::Published, Status::Published, false, "A nota já está publicada."},
      {Status::Published, Status::Processing, false, "Não dá para passar de Publicada para Transcrevendo."},
  };
  Fixture f;
  auto c = f.t->conn();
  for (const auto& k : cases) {
    const Meeting m = load(*c, add_meeting(*c, kOwner, k.from));
    auto r = app::set_status(c, m, k.to, k.worker, std::nullopt, "2025-03-04T12:00:00.000Z");
    // Fatal, because the next line reads the error, which exists only after a refusal.
    ASSERT_FALSE(r) << k.sentence;
    EXPECT_EQ(r.error().display(), k.sentence);
  }
}

// Both copies are loaded while the row is in Review, and a person may go from Review to Published
// or to Deleting. The life cycle alone would accept the second move, so its refusal has to come
// from the stored status no longer matching the loaded one.
TEST(SetStatus, TheSecondOfTwoMovesFromTheSameLoadedStatusChangesNothing) {
  Fixture f;
  auto c = f.t->conn();
  const std::string id = add_meeting(*c, kOwner, Status::Review);
  const Meeting first = load(*c, id);
  const Meeting second = load(*c, id);
  ASSERT_TRUE(app::set_status(c, first, Status::Published, false, std::nullopt, "2025-03-04T12:00:00.000Z"));
  // The stamp is one second later than the winner's, so updated_at below shows which of the two
  // moves was written.
  auto lost = app::set_status(c, second, Status::Deleting, false, std::string("Apagando."), "2025-03-04T12:00:01.000Z");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(lost.error().display(), "A reunião mudou enquanto você agia. Recarregue a página.");
  const Meeting after = load(*c, id);
  EXPECT_EQ(after.status, Status::Published);
  EXPECT_EQ(after.status_detail, std::nullopt) << "a move without a detail clears it";
  EXPECT_EQ(after.updated_at, "2025-03-04T12:00:00.000Z");

  // The copy still says Review, so the move itself is legal and fails only because no row has this
  // id. A vanished meeting and a changed one give the same sentence.
  Meeting gone = first;
  gone.id = "no-such-meeting";
  auto missing = app::set_status(c, gone, Status::Published, false, std::nullopt, "2025-03-04T12:00:00.000Z");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "A reunião mudou enquanto você agia. Recarregue a página.");
}

TEST(SetStatus, ARowTheSchemaRefusesIsAConflict) {
  Fixture f;
  auto c = f.t->conn();
  const Meeting m = load(*c, add_meeting(*c, kOwner, Status::Review));
  // Review to Published is a legal move and the row is unchanged since loading, which leaves the
  // 301-character detail as the reason for the refusal. The sentence differs from the one for a
  // stale copy.
  auto r = app::set_status(c, m, Status::Published, false, std::string(301, 'x'), "2025-03-04T12:00:00.000Z");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Isso conflita com um registro existente.");
  // The status and the detail are written together or not at all, so the rejected detail also
  // holds back the status.
  EXPECT_EQ(load(*c, m.id).status, Status::Review);
}

TEST(MeetingFor, OnlyTheOwnersVisibleMeeting) {
  Fixture f;
  auto c = f.t->conn();
  const std::string mine = add_meeting(*c, kOwner, Status::Review);
  const std::string theirs = add_meeting(*c, kOther, Status::Review);
  // Stored under the right owner, so its status is the one thing that can hide it.
  const std::string deleting = add_meeting(*c, kOwner, Status::Deleting);

  auto found = app::meeting_for(c, kOwner, mine);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, mine);
  EXPECT_EQ(found->owner_id, kOwner);
  EXPECT_EQ(found->title, "Weekly");
  EXPECT_EQ(found->status, Status::Review);

  const struct {
    const char* name;
    std::string owner, id;
  } hidden[] = {
      {"another owner's meeting", kOwner, theirs},
      {"unknown id", kOwner, "no-such-meeting"},
      {"meeting being deleted", kOwner, deleting},
      {"empty owner", "", mine},
  };
  // Each case differs from the successful call above in either the owner or the id. All of them
  // must give the same NotFound kind, so a caller cannot learn from it that another owner's
  // meeting exists.
  for (const auto& h : hidden) {
    auto r = app::meeting_for(c, h.owner, h.id);
    ASSERT_FALSE(r) << h.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound) << h.name;
  }
}

TEST(MeetingRecord, FromRow) {
  // The row carries values without column names, so their order is what ties them to fields: the
  // null in third place becomes folder_id and "t1" in fourth becomes template_id. A column added
  // or moved in the record has to be added or moved here as well.
  std::vector<db::Value> values = {"m1",
                                   "u1",
                                   nullptr,
                                   "t1",
                                   "Title",
                                   "",
                                   nullptr,
                                   nullptr,
                                   " America/Sao_Paulo ",
                                   "manual",
                                   "archived-ish",
                                   nullptr,
                                   nullptr,
                                   "2025-02-01T00:00:00.000Z",
                                   "2025-01-01T00:00:00.000Z",
                                   "2025-01-02T00:00:00.000Z"};
  const Meeting m = Meeting::from_row(db::Row(values));
  EXPECT_EQ(m.status, Status::Draft) << "an unknown status word reads as a draft";
  EXPECT_EQ(m.folder_id, std::nullopt);
  EXPECT_EQ(m.template_id, "t1");
  EXPECT_EQ(m.archived_at, "2025-02-01T00:00:00.000Z");
  EXPECT_EQ(m.updated_at, "2025-01-02T00:00:00.000Z");
  // The stored zone has a space at each end, which tz() must trim before it looks the name up.
  EXPECT_EQ(m.tz(), "America/Sao_Paulo");
  // Copied because m is const. A zone name that is not known falls back to UTC instead of failing.
  Meeting unknown_zone = m;
  unknown_zone.timezone = "Mars/Olympus";
  EXPECT_EQ(unknown_zone.tz(), "UTC");
}

// The first event is written with no transaction open and stays. The second is written inside one
// that is never committed, and it must vanish with it, which would not happen if audit committed
// by itself.
TEST(Audit, JoinsTheCallersTransaction) {
  Fixture f;
  auto c = f.t->conn();
  const std::string id = add_meeting(*c, kOwner, Status::Draft);
  ASSERT_TRUE(app::audit(c, kOwner, id, "meeting.created", "", "2025-03-04T12:00:00.000Z"));
  {
    auto tx = db::Transaction::begin(*c);
    ASSERT_TRUE(tx);
    // An event need not belong to a meeting, so the meeting id may be empty.
    ASSERT_TRUE(app::audit(c, kOwner, std::nullopt, "session.created", "detail", "2025-03-04T12:00:00.000Z"));
  }  // rolled back
  auto rows = c->query("SELECT owner_id, meeting_id, action, detail, created_at FROM audit_events");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text(1), id);
  EXPECT_EQ((*rows)[0].text(2), "meeting.created");
  EXPECT_EQ((*rows)[0].text(4), "2025-03-04T12:00:00.000Z");
}

TEST(NewId, RandomVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = app::new_id();
    ASSERT_EQ(id.size(), 36u);
    // The text form has groups of 8, 4, 4, 4 and 12 hex digits, which puts the hyphens at 8, 13,
    // 18 and 23 and makes 36 characters in all. Only lower case is accepted.
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(id[k], '-') << id;
      else EXPECT_NE(std::string_view("0123456789abcdef").find(id[k]), std::string_view::npos) << id;
    }
    // The digit after the second hyphen holds the version.
    EXPECT_EQ(id[14], '4') << id;
    // The digit after the third hyphen starts with the variant bits 10, which leaves only 8, 9, a
    // and b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  // The set drops repeats, so a smaller size means that an id came up twice.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ConnectionLock, AHolderThatFailedMidTransactionLeavesNothingBehind) {
  Fixture f;
  try {
    auto c = f.t->conn();
    // Begun with plain SQL and not with db::Transaction, so no transaction guard is there to roll
    // back. The cleanup has to come from giving up the connection itself.
    ASSERT_TRUE(c->execute_batch("BEGIN IMMEDIATE"));
    add_user(*c, "half-written");
    // Unwinding destroys the connection handle before the catch block runs, with the transaction
    // still open at that moment.
    throw std::runtime_error("the holder failed");
  } catch (const std::runtime_error&) {
  }
  // The next holder, on another thread, gets the lock at once and finds no open transaction.
  auto next = std::async(std::launch::async, [&] {
    // Asking again on the same thread would prove less, since a lock that can be re-entered lets
    // its own holder back in.
    auto c = f.t->conn();
    // A failed query gives -1, so it cannot pass for the expected count of 0.
    auto n = c->query_one("SELECT count(*) FROM users WHERE id = 'half-written'");
    return std::make_pair(c->in_transaction(), n ? n->i64(0) : -1);
  });
  ASSERT_EQ(next.wait_for(testsupport::kWaitLimit), std::future_status::ready);
  auto [open, count] = next.get();
  EXPECT_FALSE(open);
  EXPECT_EQ(count, 0);
}

}  // namespace
