// The one error type of every operation a person can cause, and the TRY idiom.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

// Yields the value of a std::expected, or returns its error from the enclosing function.
// The error is converted to the enclosing function's error type by that type's constructors.
#define TRY(...)                                                              \
  ({                                                                          \
    auto&& try_result_ = (__VA_ARGS__);                                       \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
    std::move(try_result_).value();                                           \
  })

// Like TRY for std::expected<void, E>.
#define TRY_VOID(...)                                                         \
  do {                                                                        \
    auto&& try_result_ = (__VA_ARGS__);                                       \
    if (!try_result_) return std::unexpected(std::move(try_result_).error()); \
  } while (0)

namespace base {

// Kinds, in the order the rest of the system lists them.
enum class ErrorKind {
  Invalid = 0,
  NotFound = 1,
  Unauthenticated = 2,
  SessionExpired = 3,
  Forbidden = 4,
  Conflict = 5,
  TooManyRequests = 6,
  Internal = 7,
  // The server has no room for the work now (a queue full, a wait past its limit, a server that
  // stops): nothing of the person's is wrong, and the same request may go through in a moment.
  Busy = 8,
};

class AppError {
 public:
  AppError(ErrorKind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  static AppError invalid(std::string text) { return {ErrorKind::Invalid, std::move(text)}; }
  static AppError not_found() { return {ErrorKind::NotFound}; }
  static AppError unauthenticated() { return {ErrorKind::Unauthenticated}; }
  static AppError session_expired() { return {ErrorKind::SessionExpired}; }
  static AppError forbidden(std::string text) { return {ErrorKind::Forbidden, std::move(text)}; }
  static AppError conflict(std::string text) { return {ErrorKind::Conflict, std::move(text)}; }
  static AppError too_many_requests() { return {ErrorKind::TooManyRequests}; }
  static AppError internal(std::string diagnostic) { return {ErrorKind::Internal, std::move(diagnostic)}; }
  // A write the disk had no room for (the database's or a file's): Internal for every caller (the
  // diagnostic logged, a job tried again), told to people as the full disk it is.
  static AppError no_room(std::string diagnostic) {
    AppError e(ErrorKind::Internal, std::move(diagnostic));
    e.no_room_ = true;
    return e;
  }
  static AppError busy() { return {ErrorKind::Busy}; }

  // A JSON decoding or encoding failure: Internal with the reader's text and position.
  static AppError from_json(std::string_view message, long line = 0, long column = 0);
  // A JSON library exception caught at a module edge.
  static AppError from_json_exception(const std::exception& e);

  // The same refusal naming the form field it is about ("email", "template_id"), for a refusal
  // that only the stored state can tell (a duplicate, a choice, the meeting's zone): a form drawn
  // again after it marks that field.
  AppError about(std::string_view field) && {
    field_ = field;
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  // The carried sentence (Invalid, Forbidden, Conflict) or the internal diagnostic.
  const std::string& detail() const { return text_; }
  // The form field the refusal names through about(); empty when it names none.
  const std::string& field() const { return field_; }
  // True for a write the disk had no room for (no_room).
  bool for_lack_of_room() const { return no_room_; }
  // What a person reads.
  std::string display() const;
  // What a log line shows: the diagnostic of an internal error (written for the log and never
  // shown to people), the display text of the others.
  std::string log_text() const { return kind_ == ErrorKind::Internal ? text_ : display(); }

  bool operator==(const AppError&) const = default;

 private:
  ErrorKind kind_;
  std::string text_;
  std::string field_;
  bool no_room_ = false;
};

template <class T>
using Result = std::expected<T, AppError>;

// `result` as it is, its error naming the form field `field` (AppError::about).
template <class T>
Result<T> about_field(Result<T> result, std::string_view field) {
  if (!result) return std::unexpected(std::move(result).error().about(field));
  return result;
}

}  // namespace base
