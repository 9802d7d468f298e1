// The job queue page: GET /diagnostics and its renderer.
//
// Covers src/ui/diagnostics_page.cpp and src/routes/health.cpp.
#include <gtest/gtest.h>

#include <string>

#include "core/auth.hpp"
#include "jobs/queue.hpp"
#include "support/support.hpp"
#include "top/route_table.hpp"
#include "ui/diagnostics_page.hpp"
#include "web/router.hpp"

namespace {

using namespace std::chrono_literals;

// Gives each test its own app, with one account already signed up and signed in. The members are
// built in the order they are declared: the routes are made from the app, so t has to stay above
// routes.
struct Fixture {
  testsupport::TestApp t;
  router::Table routes = http::router(*t);
  std::string user_id;
  std::string token;

  // A fatal gtest assertion returns from its function, which a constructor does not allow, so a
  // failed sign-up or login throws and ends the test there. The sign-up comes first because the
  // login uses its address and password.
  Fixture() {
    auto id = auth::signup(t->accounts(), "ana@example.com", "Ana", "correct horse battery", "UTC");
    if (!id) throw std::runtime_error(id.error().display());
    user_id = *id;
    auto login = auth::login(t->accounts(), "ana@example.com", "correct horse battery", "local");
    if (!login) throw std::runtime_error(login.error().display());
    token = *login;
  }

  // Hands the request straight to the route table, with no socket. The same text serves as target
  // and path, so it suits addresses without a query string.
  http::Response get(const std::string& target, bool signed_in = true) {
    http::Request req;
    req.method = "GET";
    req.target = target;
    req.path = target;
    if (signed_in) req.headers.add("Cookie", "tr_session=" + token);
    return routes.handle(req);
  }

  // Writes the row directly, past the queue's own code, so a test can choose any state and time.
  // The new id also fills the idempotency key, updated_at also fills created_at, and max_attempts
  // is 5, which gives the "2 de 5" read below. A failed insert leaves only this helper, not the
  // calling test.
  void job(const std::string& owner, const std::string& kind, const std::string& state, int attempts,
           const std::string& run_after, std::optional<std::string> error, const std::string& updated_at) {
    auto r = t->conn()->execute(
        "INSERT INTO jobs (id, owner_id, kind, idempotency_key, state, attempts, max_attempts, run_after, last_error, "
        "created_at, updated_at) VALUES (?1, ?2, ?3, ?1, ?4, ?5, 5, ?6, ?7, ?8, ?8)",
        {app::new_id(), owner, kind, state, attempts, run_after, error, updated_at});
    ASSERT_TRUE(r) << r.error().detail();
  }
};

TEST(Diagnostics, ListsTheOwnersJobsMostRecentFirst) {
  Fixture f;
  ASSERT_TRUE(f.t->conn()->execute(
      "INSERT INTO users (id, email, display_name, password_hash, created_at) VALUES ('other', 'o@x.com', 'O', 'h', ?1)",
      {f.t->now_stamp()}));
  // The jobs go in with update times of 10:00, 11:00 and 09:00, so the expected order is neither
  // the order of insertion nor that of run_after, which would put transcribe first.
  f.job(f.user_id, "transcribe", "pending", 0, "2025-03-07T14:05:09.120Z", std::nullopt, "2025-03-04T10:00:00.000Z");
  f.job(f.user_id, "summarize", "retrying", 2, "2025-03-04T12:00:05.000Z", "O provedor <falhou> & parou.",
        "2025-03-04T11:00:00.000Z");
  f.job(f.user_id, "delete_meeting", "succeeded", 1, "2025-03-04T09:00:00.000Z", std::nullopt,
        "2025-03-04T09:00:00.000Z");
  // Updated at 11:30, later than the rest, so this job would head the list if the owner were
  // ignored.
  f.job("other", "regenerate", "failed", 5, "2025-03-04T09:00:00.000Z", "segredo", "2025-03-04T11:30:00.000Z");

  auto r = f.get("/diagnostics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.first("content-type"), "text/html; charset=utf-8");
  const std::string& b = r.body;
  EXPECT_NE(b.find("<title>Diagnóstico · Tallyroom</title>"), std::string::npos);
  EXPECT_NE(b.find("<p><a href=\"/settings\">← Ajustes</a></p><h1>Fila de trabalhos</h1>\n"), std::string::npos);
  EXPECT_NE(b.find(R"(<th scope="col">Próxima vez (UTC)</th>)"), std::string::npos);
  EXPECT_NE(b.find(R"(<div class="table-wrap" tabindex="0" role="region" aria-label="Fila de trabalhos">)"
                   R"(<table class="card-table"><thead><tr><th scope="col">Tipo</th>)"),
            std::string::npos)
      << "a region the keyboard reaches where the table is wider than the screen; cards on a phone";
  // Each cell names its column, for the card a phone shows of the row.
  const auto summarize =
      b.find(R"(<tr><td data-label="Tipo">summarize</td><td data-label="Estado">tentando de novo</td>)"
             R"x(<td data-label="Tentativas">2 de 5</td><td data-label="Próxima vez (UTC)">2025-03-04 12:00:05</td>)x"
             R"(<td data-label="Último erro">O provedor &lt;falhou&gt; &amp; parou.</td></tr>)");
  const auto transcribe = b.find(
      R"(<tr><td data-label="Tipo">transcribe</td><td data-label="Estado">na fila</td><td data-label="Tentativas">0 de 5</td>)"
      R"x(<td data-label="Próxima vez (UTC)">2025-03-07 14:05:09</td><td data-label="Último erro">—</td></tr>)x");
  const auto deletion =
      b.find(R"(<tr><td data-label="Tipo">delete_meeting</td><td data-label="Estado">concluído</td>)");
  // These must stop the test: npos is the largest value, so a missing transcribe row would still
  // pass the first comparison below.
  ASSERT_NE(summarize, std::string::npos) << b;
  ASSERT_NE(transcribe, std::string::npos);
  ASSERT_NE(deletion, std::string::npos);
  EXPECT_LT(summarize, transcribe);
  EXPECT_LT(transcribe, deletion);
  EXPECT_EQ(b.find("segredo"), std::string::npos) << "another owner's jobs stay hidden";
  EXPECT_EQ(b.find("Nada na fila."), std::string::npos);
}

TEST(Diagnostics, EmptyQueueAndUnreadableQueue) {
  Fixture f;
  auto empty = f.get("/diagnostics");
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find(R"(<p class="empty">Nada na fila.</p>)"), std::string::npos);
  EXPECT_EQ(empty.body.find("<table"), std::string::npos);

  // Without its table the query fails, and the page still answers 200 with the sentence of an
  // empty queue.
  ASSERT_TRUE(f.t->conn()->execute("DROP TABLE jobs"));
  auto broken = f.get("/diagnostics");
  EXPECT_EQ(broken.status, 200);
  EXPECT_NE(broken.body.find("Nada na fila."), std::string::npos);
}

TEST(Diagnostics, NeedsASession) {
  Fixture f;
  auto anonymous = f.get("/diagnostics", false);
  EXPECT_EQ(anonymous.status, 303);
  EXPECT_EQ(anonymous.headers.first("location"), "/login?next=%2Fdiagnostics");

  // Moves the clock by exactly one session length, so the last instant already counts as expired.
  // The cookie is still sent, which is why this redirect carries expired=1 and the anonymous one
  // does not.
  f.t.clock->advance(std::chrono::seconds(auth::SESSION_SECONDS));
  auto expired = f.get("/diagnostics");
  EXPECT_EQ(expired.status, 303);
  EXPECT_EQ(expired.headers.first("location"), "/login?expired=1&next=%2Fdiagnostics");
}

TEST(Diagnostics, StateLabels) {
  // The last pair is a state with no label of its own, which reads as waiting, like pending.
  const std::pair<const char*, const char*> cases[] = {
      {"failed", "falhou"},       {"running", "rodando"}, {"retrying", "tentando de novo"},
      {"succeeded", "concluído"}, {"pending", "na fila"}, {"other", "na fila"}};
  for (auto [state, label] : cases) EXPECT_EQ(ui::job_state_label(state), label) << state;
}

}  // namespace
