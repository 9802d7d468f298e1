// The one strict reader of the JSON records that calendar providers, the host app's calendar
// bridge and the calendar webhook send. A record is read against its fields as the body streams
// by, with rules stricter than a JSON document's:
//   - the body is one JSON value, with nothing but white space around it (a UTF-8 byte-order mark
//     before it is read past), nested at most 1000 deep;
//   - member names match exactly; members the record does not list are skipped, values and all;
//   - a listed member given twice in one object fails the body, also after a null;
//   - types are strict: a text only from a string, a flag only from true or false, an integer
//     only from a number without fraction or exponent that fits 64 signed bits;
//   - a required field may be neither absent nor null; an optional one reads null as absent; a
//     field with a default reads it when absent and fails on null unless it is also optional;
//   - a record may also come as an array of its field values in field order, never longer than
//     the record, stopping early only where every remaining field has a default.
// A body that breaks any rule fails whole; the reason is for logs, never for people: the rule it
// broke, or the byte where it stopped being JSON, so that a failure costs no more than a body of
// its length that reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/ical.hpp"

namespace providers::calendar::records {

enum class Type : std::uint8_t { Text, Flag, Integer, Record, List };

enum class Presence : std::uint8_t {
  Required,         // absent or null fails
  Optional,         // absent or null reads as absent; must be given in the array form
  AbsentByDefault,  // absent or null reads as absent; may be left out at the end of the array form
  Defaulted,        // absent reads as the default (false, an empty list); null fails
};

struct Record;

// One field of a record. A list's elements are required values of `element` (and of `record`
// when they are records).
struct Field {
  std::string_view name;
  Type type = Type::Text;
  Presence presence = Presence::Required;
  const Record* record = nullptr;
  Type element = Type::Text;
};

// The fields of a record, in the order of its array form.
struct Record {
  std::vector<Field> fields;

  // The position of the field of that name; requires that the record lists it.
  std::size_t index_of(std::string_view name) const;
};

// One value read: absent, a flag, an integer, a text, or the values of a list's elements or of a
// record's fields (one per field, in field order).
class Value {
 public:
  using Items = std::vector<Value>;

  Value() = default;
  explicit Value(bool v) : v_(v) {}
  explicit Value(std::int64_t v) : v_(v) {}
  explicit Value(std::string v) : v_(std::move(v)) {}
  Value(const Record* record, Items items) : v_(std::move(items)), record_(record) {}
  explicit Value(Items items) : v_(std::move(items)) {}

  bool absent() const { return std::holds_alternative<std::monostate>(v_); }

  // The field of a record value by name; requires that its record lists the name.
  const Value& operator[](std::string_view name) const;

  // Requires a text value.
  const std::string& text() const { return std::get<std::string>(v_); }
  std::optional<std::string> opt_text() const;
  // False when absent.
  bool flag() const { return absent() ? false : std::get<bool>(v_); }
  std::optional<std::int64_t> opt_integer() const;
  // The elements of a list; none when absent.
  const Items& items() const;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::string, Items> v_;
  const Record* record_ = nullptr;
};

// The body read as one `record` (an object, or its array form), or why it does not read.
std::expected<Value, std::string> read(std::string_view body, const Record& record);

// Why a body did not read on a budget.
enum class Unread : std::uint8_t {
  Malformed,   // it breaks the rules above
  OverBudget,  // reading it, or keeping its values, would take more than the budget holds
};

// `read` on a read's budget: the body's bytes are taken from it as work before it is read
// (`kJsonByteWork` each), then the memory of each value kept, as it is made (the fields of each
// record, the room of each list, each text); past the budget the reading stops.
inline constexpr std::int64_t kJsonByteWork = 4;
std::expected<Value, Unread> read(std::string_view body, const Record& record, domain::ical::WorkBudget& budget);

}  // namespace providers::calendar::records
