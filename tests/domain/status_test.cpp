#include "domain/status.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>

using base::ErrorKind;

namespace {

using domain::status::ALL;
using domain::status::MeetingStatus;
using domain::status::transition;
using S = MeetingStatus;

TEST(MeetingStatus, WordsLabelsAndGlyphsInOrder) {
  struct Row {
    S status;
    std::string_view word, label, glyph;
  };
  const Row rows[] = {
      {S::Draft, "draft", "Rascunho", "○"},
      {S::Live, "live", "Gravando", "●"},
      {S::Processing, "processing", "Transcrevendo", "◌"},
      {S::Failed, "failed", "Precisa de atenção", "!"},
      {S::Review, "review", "Em revisão", "✎"},
      {S::Published, "published", "Publicada", "✓"},
      {S::Deleting, "deleting", "Apagando", "×"},
  };
  ASSERT_EQ(std::size(rows), ALL.size());
  for (std::size_t i = 0; i < ALL.size(); ++i) {
    SCOPED_TRACE(rows[i].word);
    EXPECT_EQ(ALL[i], rows[i].status);
    EXPECT_EQ(static_cast<std::size_t>(static_cast<S::Value>(ALL[i])), i);
    EXPECT_EQ(rows[i].status.word(), rows[i].word);
    EXPECT_EQ(rows[i].status.label(), rows[i].label);
    EXPECT_EQ(rows[i].status.glyph(), rows[i].glyph);
    auto parsed = S::parse(rows[i].word);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, rows[i].status);
  }
}

TEST(MeetingStatus, ParseRefusesAnythingButTheExactWord) {
  for (std::string_view word : {"", "Draft", "DRAFT", " draft", "draft ", "rascunho", "archived", "live\n"}) {
    SCOPED_TRACE(word);
    auto r = S::parse(word);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(r.error().detail(), fmt::format("unknown meeting status {}", word));
  }
}

constexpr std::string_view L = "A gravação só começa numa reunião que ainda não foi gravada.";
constexpr std::string_view P = "Pare a gravação antes de apagar.";
constexpr std::string_view Q = "A transcrição já está na fila.";
constexpr std::string_view N = "A nota já está publicada.";

// The moves as the life cycle reads in words; every move not listed here is refused.
const std::set<std::pair<S::Value, S::Value>> BY_PERSON = {
    {S::Draft, S::Live},        {S::Live, S::Processing},  {S::Draft, S::Review},     {S::Failed, S::Review},
    {S::Failed, S::Processing}, {S::Review, S::Published}, {S::Published, S::Review},
};
const std::set<std::pair<S::Value, S::Value>> BY_WORKER = {
    {S::Processing, S::Review},
    {S::Processing, S::Failed},
};
bool deletion_allowed(S from) { return from != S::Live && from != S::Deleting; }

// The special sentence of a refused move, or empty for the generic one.
std::string_view special_refusal(S from, S to) {
  if (to == S::Live) return L;  // from a draft only reached when the worker asks
  if (from == S::Live && to == S::Deleting) return P;
  if (from == S::Processing && to == S::Processing) return Q;
  if (from == S::Published && to == S::Published) return N;
  return {};
}

TEST(StatusTransition, EveryMoveForPersonAndWorker) {
  for (S from : ALL) {
    for (S to : ALL) {
      for (bool worker : {false, true}) {
        SCOPED_TRACE(fmt::format("{} -> {} by {}", from.word(), to.word(), worker ? "worker" : "person"));
        bool allowed =
            (to == S::Deleting && deletion_allowed(from)) || (worker ? BY_WORKER : BY_PERSON).contains({from, to});
        auto r = transition(from, to, worker);
        if (allowed) {
          EXPECT_TRUE(r);
          continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Conflict);
        std::string_view special = special_refusal(from, to);
        std::string expected = special.empty()
                                   ? fmt::format("Não dá para passar de {} para {}.", from.label(), to.label())
                                   : std::string(special);
        EXPECT_EQ(r.error().detail(), expected);
      }
    }
  }
}

TEST(StatusTransition, NamedCases) {
  struct Case {
    const char* why;
    S from, to;
    bool worker;
    std::string_view refusal;  // empty: allowed
  };
  const Case cases[] = {
      {"a person starts a recording on a draft", S::Draft, S::Live, false, ""},
      {"the worker never starts a recording", S::Draft, S::Live, true, L},
      {"a live meeting is never deleted, whoever asks", S::Live, S::Deleting, false, P},
      {"... also by the worker", S::Live, S::Deleting, true, P},
      {"a meeting in processing may be deleted by a person", S::Processing, S::Deleting, false, ""},
      {"... and by the worker", S::Processing, S::Deleting, true, ""},
      {"only the worker ends processing", S::Processing, S::Review, false,
       "Não dá para passar de Transcrevendo para Em revisão."},
      {"the worker ends processing", S::Processing, S::Review, true, ""},
      {"the worker moves a failed transcription to failed", S::Processing, S::Failed, true, ""},
      {"nothing leaves deleting", S::Deleting, S::Deleting, false, "Não dá para passar de Apagando para Apagando."},
      {"deleting never goes back to live", S::Deleting, S::Live, false, L},
      {"review to review is no move", S::Review, S::Review, false, "Não dá para passar de Em revisão para Em revisão."},
      {"published twice", S::Published, S::Published, false, N},
      {"queued twice", S::Processing, S::Processing, true, Q},
      {"a published note cannot be re-transcribed", S::Published, S::Processing, false,
       "Não dá para passar de Publicada para Transcrevendo."},
      {"the worker cannot publish", S::Review, S::Published, true, "Não dá para passar de Em revisão para Publicada."},
      {"the label with an accent", S::Failed, S::Published, false,
       "Não dá para passar de Precisa de atenção para Publicada."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = transition(c.from, c.to, c.worker);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::Conflict);
      EXPECT_EQ(r.error().detail(), c.refusal);
    }
  }
}

}  // namespace
