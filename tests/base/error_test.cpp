/*
 * Pins the kind, the sentence shown to people and the technical detail of application errors,
 * whichever way they are made: by a named factory, from a database failure or from a failed JSON
 * parse. Shown sentences are compared whole, so a changed accent or full stop fails here. Internal
 * errors show one fixed sentence and keep the real cause in detail().
 */
#include "base/error.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "store/db.hpp"

using base::AppError;
using base::ErrorKind;

namespace {

TEST(AppError, DisplayTexts) {
  EXPECT_EQ(AppError::invalid("Preencha o título.").display(), "Preencha o título.");
  EXPECT_EQ(AppError::not_found().display(), "Não encontrado.");
  EXPECT_EQ(AppError::unauthenticated().display(), "Entre para continuar.");
  EXPECT_EQ(AppError::session_expired().display(), "Sua sessão expirou. Entre de novo.");
  EXPECT_EQ(AppError::forbidden("Origem recusada.").display(), "Origem recusada.");
  EXPECT_EQ(AppError::conflict("Já existe.").display(), "Já existe.");
  EXPECT_EQ(AppError::too_many_requests().display(), "Muitas tentativas. Espere um pouco e tente de novo.");
  auto internal = AppError::internal("database is locked");
  EXPECT_EQ(internal.display(), "Erro interno. O registro tem o id do pedido.");
  EXPECT_EQ(internal.detail(), "database is locked");
}

TEST(AppError, FromDatabase) {
  struct Case {
    db::DbError in;
    ErrorKind kind;
    const char* display;
  };
  // A trigger's message gets a Portuguese sentence of its own as Invalid, while unique and foreign
  // key failures share one conflict sentence that names no column. A locked database comes out as
  // Internal, the same as a missing table.
  const Case cases[] = {
      {{0, "", true}, ErrorKind::NotFound, "Não encontrado."},
      {{SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: users.email"},
       ErrorKind::Conflict,
       "Isso conflita com um registro existente."},
      {{SQLITE_CONSTRAINT_FOREIGNKEY, "FOREIGN KEY constraint failed"},
       ErrorKind::Conflict,
       "Isso conflita com um registro existente."},
      {{SQLITE_CONSTRAINT_TRIGGER, "assignee must attend the meeting"},
       ErrorKind::Invalid,
       "O responsável precisa ser alguém da reunião."},
      {{SQLITE_BUSY, "database is locked"}, ErrorKind::Internal, "Erro interno. O registro tem o id do pedido."},
      {{SQLITE_ERROR, "no such table: x"}, ErrorKind::Internal, "Erro interno. O registro tem o id do pedido."},
  };
  for (const auto& c : cases) {
    auto e = db::app_error(c.in);
    EXPECT_EQ(e.kind(), c.kind) << c.in.message;
    EXPECT_EQ(e.display(), c.display) << c.in.message;
  }
}

TEST(AppError, FromJsonCarriesThePosition) {
  auto e = AppError::from_json("expected value", 3, 7);
  EXPECT_EQ(e.kind(), ErrorKind::Internal);
  // The position is a suffix added when it is given; the call below without one leaves the detail
  // as it was.
  EXPECT_TRUE(e.detail().ends_with(" at line 3 column 7"));
  EXPECT_EQ(AppError::from_json("EOF while parsing").detail(), "EOF while parsing");
}

}  // namespace
