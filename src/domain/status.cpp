#include "domain/status.hpp"

#include <fmt/format.h>

using base::AppError;

namespace domain::status {

namespace {

struct Names {
  std::string_view word;
  std::string_view label;
  std::string_view glyph;
};

constexpr std::array<Names, 7> NAMES = {{
    {"draft", "Rascunho", "○"},
    {"live", "Gravando", "●"},
    {"processing", "Transcrevendo", "◌"},
    {"failed", "Precisa de atenção", "!"},
    {"review", "Em revisão", "✎"},
    {"published", "Publicada", "✓"},
    {"deleting", "Apagando", "×"},
}};

// One cell of the table of moves: who may make it, or which sentence refuses it.
enum class Cell {
  Anyone,
  PersonElseL,  // a person may; the worker is refused with L
  PersonElseG,  // a person may; the worker is refused with G
  WorkerElseG,  // the worker may; a person is refused with G
  G,            // "Não dá para passar de {} para {}."
  L,            // recording starts only on a draft
  P,            // stop the recording before deleting
  Q,            // transcription already queued
  N,            // already published
};

using enum Cell;

// Rows: current status; columns: wanted status; both in the order of MeetingStatus.
constexpr Cell MOVES[7][7] = {
    /* draft      */ {G, PersonElseL, G, G, PersonElseG, G, Anyone},
    /* live       */ {G, L, PersonElseG, G, G, G, P},
    /* processing */ {G, L, Q, WorkerElseG, WorkerElseG, G, Anyone},
    /* failed     */ {G, L, PersonElseG, G, PersonElseG, G, Anyone},
    /* review     */ {G, L, G, G, G, PersonElseG, Anyone},
    /* published  */ {G, L, G, G, PersonElseG, N, Anyone},
    /* deleting   */ {G, L, G, G, G, G, G},
};

AppError refusal(Cell why, MeetingStatus from, MeetingStatus to) {
  switch (why) {
    case L: return AppError::conflict("A gravação só começa numa reunião que ainda não foi gravada.");
    case P: return AppError::conflict("Pare a gravação antes de apagar.");
    case Q: return AppError::conflict("A transcrição já está na fila.");
    case N: return AppError::conflict("A nota já está publicada.");
    default: return AppError::conflict(fmt::format("Não dá para passar de {} para {}.", from.label(), to.label()));
  }
}

}  // namespace

base::Result<MeetingStatus> MeetingStatus::parse(std::string_view word) {
  for (MeetingStatus s : ALL)
    if (s.word() == word) return s;
  return std::unexpected(AppError::internal(fmt::format("unknown meeting status {}", word)));
}

std::string_view MeetingStatus::word() const { return NAMES[value_].word; }
std::string_view MeetingStatus::label() const { return NAMES[value_].label; }
std::string_view MeetingStatus::glyph() const { return NAMES[value_].glyph; }

base::Result<void> transition(MeetingStatus from, MeetingStatus to, bool worker) {
  Cell cell = MOVES[static_cast<MeetingStatus::Value>(from)][static_cast<MeetingStatus::Value>(to)];
  switch (cell) {
    case Anyone: return {};
    case PersonElseL:
      if (!worker) return {};
      return std::unexpected(refusal(L, from, to));
    case PersonElseG:
      if (!worker) return {};
      return std::unexpected(refusal(G, from, to));
    case WorkerElseG:
      if (worker) return {};
      return std::unexpected(refusal(G, from, to));
    default: return std::unexpected(refusal(cell, from, to));
  }
}

}  // namespace domain::status
