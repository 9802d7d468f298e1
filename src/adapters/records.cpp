/*
 * Turns JSON text into values laid out by a record description, checking types and presence while
 * the text is parsed and building no JSON tree in between. Each parser event asks what the
 * innermost open container wants next, checks the token against that, and then puts the value in
 * place; a container that closes becomes a value of the one around it. The first failure keeps its
 * reason and stops the parse. The two entry points share this reader: one reports the reason as
 * text, the other charges work and memory to a budget and tells only running out from malformed
 * input.
 */
#include "adapters/records.hpp"

#include "base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace adapters::records {

// The index is also the position in a record value's items, because the reader makes one item per
// field in field order. An unknown name throws instead of reading as absent.
std::size_t Record::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return i;
  throw std::logic_error(fmt::format("record has no field \"{}\"", name));
}

// Requires a value read as a record. A list holds Items too, but it is made without a record to
// find names in, and an absent value makes std::get throw.
const Value& Value::operator[](std::string_view name) const { return std::get<Items>(v_).at(record_->index_of(name)); }

// A null and a left-out field both end as a default Value, so callers cannot tell them apart here.
// A present value of another type throws.
std::optional<std::string> Value::opt_text() const {
  if (absent()) return std::nullopt;
  return std::get<std::string>(v_);
}

std::optional<std::int64_t> Value::opt_integer() const {
  if (absent()) return std::nullopt;
  return std::get<std::int64_t>(v_);
}

// The empty list is static so that the returned reference stays valid for an absent value.
const Value::Items& Value::items() const {
  static const Items kNone;
  return absent() ? kNone : std::get<Items>(v_);
}

namespace {

using json = nlohmann::json;

// What the next JSON value must be.
struct Expected {
  bool skip = false;  // an unlisted member's value, read and dropped
  std::string_view name{};
  Type type = Type::Record;
  Presence presence = Presence::Required;
  // For a record, the one to read; for a list, the record of its elements.
  const Record* record = nullptr;
  Type element = Type::Text;
};

// One open JSON object or array.
struct Frame {
  // Object and Array are two spellings of a record: members by name, or values in field order.
  enum class Kind { Object, Array, List, Skip };
  Kind kind;
  const Record* record = nullptr;  // Object and Array: the record read; List: its elements' record
  Type element = Type::Text;       // List
  std::vector<Value> values{};     // Object and Array: one per field; List: the elements
  // One mark per field, to refuse a member given twice and to find a required one that never came.
  std::vector<bool> seen{};        // Object
  std::size_t next = 0;            // Object: the field of the pending member (npos: unlisted); Array: next field
  std::size_t depth = 0;           // Skip: open containers inside the skipped value
};

constexpr std::size_t kUnlisted = std::numeric_limits<std::size_t>::max();

// Null and left out are separate rights: Defaulted may be left out but not null, AbsentByDefault
// may be either. Optional may be null, and its absence is refused in the array form but accepted
// in the object form, where end_object insists on Required fields alone.
bool may_be_null(Presence p) { return p == Presence::Optional || p == Presence::AbsentByDefault; }
bool may_be_left_out(Presence p) { return p == Presence::AbsentByDefault || p == Presence::Defaulted; }

const char* type_name(Type t) {
  switch (t) {
    case Type::Text: return "a text";
    case Type::Flag: return "a flag";
    case Type::Integer: return "an integer";
    case Type::Record: return "a record";
    case Type::List: return "a list";
  }
  return "?";
}

// Returning false from an event stops the parser. The stack is empty before the body's record
// opens and again once it is delivered as the result.
class Reader final : public nlohmann::json_sax<json> {
 public:
  // With a budget, the memory of the values kept is taken from it as they are made.
  Reader(const Record& root, domain::ical::WorkBudget* budget) : root_(root), budget_(budget) {}

  std::optional<Value> result;
  std::string why;
  bool over_budget = false;

  bool null() override {
    auto e = expect();
    if (!e) return false;
    if (e->skip) return true;
    if (!may_be_null(e->presence)) return fail(fmt::format("null for \"{}\"", e->name));
    return deliver(Value());
  }

  bool boolean(bool v) override { return scalar(Type::Flag, Value(v)); }

  bool number_integer(number_integer_t v) override { return scalar(Type::Integer, Value(std::int64_t{v})); }

  bool number_unsigned(number_unsigned_t v) override {
    // 9223372036854775807 still fits the signed value kept; one more is refused, unless it belongs
    // to a skipped member.
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      auto e = expect();
      if (!e) return false;
      return e->skip || fail(fmt::format("integer out of range for \"{}\"", e->name));
    }
    return scalar(Type::Integer, Value(static_cast<std::int64_t>(v)));
  }

  // Whole numbers written as 1.0 or 1e3 are refused too. An integer too long for 64 bits also
  // arrives here, since the parser falls back to floating point.
  bool number_float(number_float_t, const string_t&) override {
    auto e = expect();
    if (!e) return false;
    return e->skip || fail(fmt::format("a number with a fraction or exponent for \"{}\"", e->name));
  }

  bool string(string_t& v) override {
    auto e = expect();
    if (!e) return false;
    if (e->skip) return true;
    if (e->type != Type::Text) return fail(fmt::format("a text for \"{}\", {}", e->name, type_name(e->type)));
    // Charged by capacity, not length, because the move below keeps the parser's whole buffer.
    // Skipped texts have returned already and cost no memory budget.
    if (!keep(domain::ical::kept_text(v.capacity()))) return false;
    return deliver(Value(std::move(v)));
  }

  bool binary(binary_t&) override { return fail("binary value"); }

  bool start_object(std::size_t) override {
    auto e = expect();
    if (!e) return false;
    if (e->skip) return open_skipped();
    if (e->type != Type::Record) return fail(fmt::format("an object for \"{}\", {}", e->name, type_name(e->type)));
    if (!keep_fields(*e->record)) return false;
    Frame f{.kind = Frame::Kind::Object, .record = e->record};
    // Every field starts absent, so those never given need no further step at the end.
    f.values.resize(e->record->fields.size());
    f.seen.assign(e->record->fields.size(), false);
    stack_.push_back(std::move(f));
    return true;
  }

  bool key(string_t& name) override {
    Frame& top = stack_.back();
    if (top.kind != Frame::Kind::Object) return true;
    // Cleared first, so that an unlisted name does not send its value to the previous member's
    // field. Unlisted names may repeat, as no mark is kept for them.
    top.next = kUnlisted;
    const auto& fields = top.record->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name) continue;
      if (top.seen[i]) return fail(fmt::format("\"{}\" given twice", name));
      top.seen[i] = true;
      top.next = i;
      break;
    }
    return true;
  }

  bool end_object() override {
    Frame& top = stack_.back();
    if (top.kind == Frame::Kind::Skip) return close_skipped();
    const auto& fields = top.record->fields;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!top.seen[i] && fields[i].presence == Presence::Required)
        return fail(fmt::format("\"{}\" missing", fields[i].name));
    return close_record();
  }

  bool start_array(std::size_t) override {
    auto e = expect();
    if (!e) return false;
    if (e->skip) return open_skipped();
    if (e->type == Type::Record) {
      if (!keep_fields(*e->record)) return false;
      Frame f{.kind = Frame::Kind::Array, .record = e->record};
      f.values.resize(e->record->fields.size());
      stack_.push_back(std::move(f));
      return true;
    }
    if (e->type == Type::List) {
      // Nothing is charged yet: the number of elements is unknown, so deliver charges the room as
      // the list grows.
      Frame f{.kind = Frame::Kind::List, .record = e->record, .element = e->element};
      stack_.push_back(std::move(f));
      return true;
    }
    return fail(fmt::format("an array for \"{}\", {}", e->name, type_name(e->type)));
  }

  bool end_array() override {
    Frame& top = stack_.back();
    if (top.kind == Frame::Kind::Skip) return close_skipped();
    if (top.kind == Frame::Kind::List) {
      Value list(std::move(top.values));
      stack_.pop_back();
      return deliver(std::move(list));
    }
    const auto& fields = top.record->fields;
    // Fields from `next` on got no value: with three fields and two values, `next` is 2 and the
    // third must be one that may be left out.
    for (std::size_t i = top.next; i < fields.size(); ++i)
      if (!may_be_left_out(fields[i].presence))
        return fail(fmt::format("array form stops before \"{}\"", fields[i].name));
    return close_record();
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    return fail(fmt::format("not JSON at byte {}", position));
  }

 private:
  bool fail(std::string reason) {
    // The first reason stays, as the one nearest the cause.
    if (why.empty()) why = std::move(reason);
    return false;
  }

  // Takes the memory of `bytes` kept from the budget, when there is one; false (the reading
  // stops) when it cannot.
  bool keep(std::size_t bytes) {
    if (!budget_ || budget_->take_kept(bytes)) return true;
    over_budget = true;
    return fail("past the read's budget");
  }

  // The memory of a record's values, one per field, and of the marks of the fields seen.
  bool keep_fields(const Record& record) {
    // The marks take a bit per field, with 16 bytes to spare: 20 fields count as 20 / 8 + 16 = 18
    // bytes.
    return keep(record.fields.size() * sizeof(Value) + domain::ical::kept_text(record.fields.size() / 8 + 16));
  }

  // What the next value must be; nothing (and the failure recorded) when no value may come.
  std::optional<Expected> expect() {
    if (stack_.empty()) {
      if (result) return fail("a second value"), std::nullopt;
      // Presence stays Required here and for list elements below, so a null body or a null element
      // is refused.
      return Expected{.name = "the body", .type = Type::Record, .record = &root_};
    }
    const Frame& top = stack_.back();
    const Field* field = nullptr;
    switch (top.kind) {
      case Frame::Kind::Skip: return Expected{.skip = true};
      case Frame::Kind::Object:
        if (top.next == kUnlisted) return Expected{.skip = true};
        field = &top.record->fields[top.next];
        break;
      case Frame::Kind::Array:
        // This only looks at the next field; deliver moves past it once the value is accepted.
        if (top.next >= top.record->fields.size()) return fail("array longer than its record"), std::nullopt;
        field = &top.record->fields[top.next];
        break;
      case Frame::Kind::List: return Expected{.name = "a list element", .type = top.element, .record = top.record};
    }
    return Expected{.name = field->name,
                    .type = field->type,
                    .presence = field->presence,
                    .record = field->record,
                    .element = field->element};
  }

  bool scalar(Type type, Value v) {
    auto e = expect();
    if (!e) return false;
    if (e->skip) return true;
    if (e->type != type) return fail(fmt::format("{} for \"{}\", {}", type_name(type), e->name, type_name(e->type)));
    return deliver(std::move(v));
  }

  // Puts a finished value where the open container expects it.
  bool deliver(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::Kind::Object: top.values[top.next] = std::move(v); break;
      case Frame::Kind::Array: top.values[top.next++] = std::move(v); break;
      case Frame::Kind::List:
        // A list that grows takes its new room while the old one still holds its elements, and
        // gives the old one back.
        if (top.values.size() == top.values.capacity()) {
          const std::size_t old = top.values.capacity();
          // From empty the room goes 4, 6, 9, 13 when reserve gives just what is asked. Growing
          // from 4 to 6 takes 6 before returning 4, so the budget must cover both blocks for a
          // moment.
          const std::size_t room = std::max<std::size_t>(4, old * 3 / 2);
          if (!keep(room * sizeof(Value))) return false;
          top.values.reserve(room);
          if (budget_) budget_->give_back(static_cast<std::int64_t>(old * sizeof(Value)));
        }
        top.values.push_back(std::move(v));
        break;
      // Not reached: events inside a skipped value return before delivering.
      case Frame::Kind::Skip: break;
    }
    return true;
  }

  bool close_record() {
    Value record(stack_.back().record, std::move(stack_.back().values));
    // Popped before delivering, so that the top of the stack is the container that receives the
    // record.
    stack_.pop_back();
    return deliver(std::move(record));
  }

  // One frame covers a whole skipped value, however deep. For an unlisted member holding [[1], {}]
  // the depth goes 1, 2, 1, 2, 1, 0, and at 0 the frame goes, with nothing delivered.
  bool open_skipped() {
    if (!stack_.empty() && stack_.back().kind == Frame::Kind::Skip) {
      ++stack_.back().depth;
    } else {
      stack_.push_back(Frame{.kind = Frame::Kind::Skip, .depth = 1});
    }
    return true;
  }

  bool close_skipped() {
    if (--stack_.back().depth == 0) stack_.pop_back();
    return true;
  }

  // Borrowed, as is the budget: both must outlive the reader.
  const Record& root_;
  domain::ical::WorkBudget* budget_;
  std::vector<Frame> stack_;
};

}  // namespace

std::expected<Value, std::string> read(std::string_view body, const Record& record) {
  Reader reader(record, nullptr);
  try {
    // The last argument makes the parser refuse text after the value. A result may then exist
    // already, so `ok` has to be checked as well.
    bool ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, true);
    if (!ok || !reader.result) return std::unexpected(reader.why.empty() ? "not read" : reader.why);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("not read: ") + e.what());
  }
  return std::move(*reader.result);
}

std::expected<Value, Unread> read(std::string_view body, const Record& record, domain::ical::WorkBudget& budget) {
  // Paid by size before parsing, so a body the budget cannot cover is refused unread.
  if (!budget.take(static_cast<std::int64_t>(body.size()) * kJsonByteWork)) return std::unexpected(Unread::OverBudget);
  Reader reader(record, &budget);
  try {
    bool ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, true);
    // Looked at before `ok`, because running out also stops the parse and would otherwise pass for
    // malformed input.
    if (reader.over_budget) return std::unexpected(Unread::OverBudget);
    if (!ok || !reader.result) return std::unexpected(Unread::Malformed);
  } catch (const std::exception&) {
    return std::unexpected(Unread::Malformed);
  }
  return std::move(*reader.result);
}

}  // namespace adapters::records
