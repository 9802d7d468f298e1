/*
 * Picks the Portuguese sentence a person reads for an error, and turns JSON failures into Internal
 * errors, whose diagnostic never appears in that sentence.
 */
#include "base/error.hpp"

#include <fmt/format.h>

#include <exception>

using base::AppError;
using base::ErrorKind;

std::string AppError::display() const {
  switch (kind_) {
    case ErrorKind::Invalid:
    case ErrorKind::Forbidden:
    case ErrorKind::Conflict: return text_;
    case ErrorKind::NotFound: return "Não encontrado.";
    case ErrorKind::Unauthenticated: return "Entre para continuar.";
    case ErrorKind::SessionExpired: return "Sua sessão expirou. Entre de novo.";
    case ErrorKind::TooManyRequests: return "Muitas tentativas. Espere um pouco e tente de novo.";
    case ErrorKind::Busy: return "O servidor está ocupado agora. Tente de novo em alguns segundos.";
    // Breaks out instead of returning because a full disk is Internal too, and only no_room_ tells
    // the two apart.
    case ErrorKind::Internal: break;
  }
  if (no_room_) return "O disco do servidor está cheio e nada foi salvo. Libere espaço no disco e tente de novo.";
  return "Erro interno. O registro tem o id do pedido.";
}

AppError AppError::from_json(std::string_view message, long line, long column) {
  if (line > 0) return internal(fmt::format("{} at line {} column {}", message, line, column));
  return internal(std::string(message));
}

AppError AppError::from_json_exception(const std::exception& e) { return internal(e.what()); }
