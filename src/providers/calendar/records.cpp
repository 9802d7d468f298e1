#include "providers/calendar/records.hpp"

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <limits>
#include <stdexcept>

// Boost.JSON is compiled into this file alone: nothing else of the server uses it.
#include <boost/json/src.hpp>

namespace providers::calendar::records {

std::size_t Record::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == name) return i;
  throw std::logic_error(fmt::format("record has no field \"{}\"", name));
}

const Value& Value::operator[](std::string_view name) const { return std::get<Items>(v_).at(record_->index_of(name)); }

std::optional<std::string> Value::opt_text() const {
  if (absent()) return std::nullopt;
  return std::get<std::string>(v_);
}

std::optional<std::int64_t> Value::opt_integer() const {
  if (absent()) return std::nullopt;
  return std::get<std::int64_t>(v_);
}

const Value::Items& Value::items() const {
  static const Items kNone;
  return absent() ? kNone : std::get<Items>(v_);
}

namespace {

namespace bjson = boost::json;
using bjson::error_code;

// What the next JSON value must be.
struct Expected {
  bool skip = false;  // an unlisted member's value, read and dropped
  std::string_view name{};
  Type type = Type::Record;
  Presence presence = Presence::Required;
  const Record* record = nullptr;
  Type element = Type::Text;
};

// One open JSON object or array.
struct Frame {
  enum class Kind { Object, Array, List, Skip };
  Kind kind;
  const Record* record = nullptr;  // Object and Array: the record read; List: its elements' record
  Type element = Type::Text;       // List
  std::vector<Value> values{};     // Object and Array: one per field; List: the elements
  std::vector<bool> seen{};        // Object
  std::size_t next = 0;            // Object: the field of the pending member (npos: unlisted); Array: next field
  std::size_t depth = 0;           // Skip: open containers inside the skipped value
};

constexpr std::size_t kUnlisted = std::numeric_limits<std::size_t>::max();

// Nesting deeper than any record read here; past it a body is refused rather than read by
// recursion that deep.
constexpr std::size_t kMaxDepth = 1000;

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

// The longest field name of a record and of the records under it: a member name longer than
// that is no field, and is not kept while it is read.
std::size_t longest_name(const Record& record, std::size_t depth = 0) {
  std::size_t out = 0;
  if (depth > 16) return out;
  for (const Field& f : record.fields) {
    out = std::max(out, f.name.size());
    if (f.record) out = std::max(out, longest_name(*f.record, depth + 1));
  }
  return out;
}

// The events of the JSON parser (boost::json::basic_parser) read into a record. The parser
// reports a failure by its kind only, so a body that fails costs no more than one that reads.
class Reader {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  // With a budget, the memory of the values kept is taken from it as they are made.
  Reader(const Record& root, domain::ical::WorkBudget* budget)
      : root_(root), budget_(budget), longest_key_(longest_name(root)) {}

  std::optional<Value> result;
  std::string why;
  bool over_budget = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_null(error_code& ec) {
    auto e = expect();
    if (!e) return refuse(ec);
    if (e->skip) return true;
    if (!may_be_null(e->presence)) return fail(ec, fmt::format("null for \"{}\"", e->name));
    return deliver(ec, Value());
  }

  bool on_bool(bool v, error_code& ec) { return scalar(ec, Type::Flag, Value(v)); }

  bool on_number_part(bjson::string_view, error_code&) { return true; }

  bool on_int64(std::int64_t v, bjson::string_view, error_code& ec) { return scalar(ec, Type::Integer, Value(v)); }

  bool on_uint64(std::uint64_t v, bjson::string_view, error_code& ec) {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      auto e = expect();
      if (!e) return refuse(ec);
      return e->skip || fail(ec, fmt::format("integer out of range for \"{}\"", e->name));
    }
    return scalar(ec, Type::Integer, Value(static_cast<std::int64_t>(v)));
  }

  bool on_double(double, bjson::string_view, error_code& ec) {
    auto e = expect();
    if (!e) return refuse(ec);
    return e->skip || fail(ec, fmt::format("a number with a fraction or exponent for \"{}\"", e->name));
  }

  // A text comes in parts; only one that is kept is gathered, its room taken as it grows.
  bool on_string_part(bjson::string_view part, std::size_t, error_code& ec) {
    if (!text_started_) {
      text_started_ = true;
      auto e = expect();
      if (!e) return refuse(ec);
      if (!e->skip && e->type != Type::Text)
        return fail(ec, fmt::format("a text for \"{}\", {}", e->name, type_name(e->type)));
      text_kept_ = !e->skip;
    }
    return !text_kept_ || gather(ec, part);
  }

  bool on_string(bjson::string_view last, std::size_t n, error_code& ec) {
    if (!on_string_part(last, n, ec)) return false;
    text_started_ = false;
    if (!text_kept_) return true;
    std::string v = std::move(text_);
    text_.clear();
    text_held_ = 0;
    return deliver(ec, Value(std::move(v)));
  }

  bool on_key_part(bjson::string_view part, std::size_t, error_code&) {
    if (key_.size() <= longest_key_) key_.append(part.data(), std::min(part.size(), longest_key_ + 1 - key_.size()));
    return true;
  }

  bool on_key(bjson::string_view last, std::size_t n, error_code& ec) {
    on_key_part(last, n, ec);
    const std::string name = std::move(key_);
    key_.clear();
    Frame& top = stack_.back();
    if (top.kind != Frame::Kind::Object) return true;
    top.next = kUnlisted;
    const auto& fields = top.record->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != name) continue;
      if (top.seen[i]) return fail(ec, fmt::format("\"{}\" given twice", fields[i].name));
      top.seen[i] = true;
      top.next = i;
      break;
    }
    return true;
  }

  bool on_object_begin(error_code& ec) {
    auto e = expect();
    if (!e) return refuse(ec);
    if (e->skip) return open_skipped();
    if (e->type != Type::Record) return fail(ec, fmt::format("an object for \"{}\", {}", e->name, type_name(e->type)));
    if (!keep_fields(ec, *e->record, true)) return false;
    Frame f{.kind = Frame::Kind::Object, .record = e->record};
    f.values.resize(e->record->fields.size());
    f.seen.assign(e->record->fields.size(), false);
    stack_.push_back(std::move(f));
    return true;
  }

  bool on_object_end(std::size_t, error_code& ec) {
    Frame& top = stack_.back();
    if (top.kind == Frame::Kind::Skip) return close_skipped();
    const auto& fields = top.record->fields;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (!top.seen[i] && fields[i].presence == Presence::Required)
        return fail(ec, fmt::format("\"{}\" missing", fields[i].name));
    return close_record(ec);
  }

  bool on_array_begin(error_code& ec) {
    auto e = expect();
    if (!e) return refuse(ec);
    if (e->skip) return open_skipped();
    if (e->type == Type::Record) {
      if (!keep_fields(ec, *e->record, false)) return false;
      Frame f{.kind = Frame::Kind::Array, .record = e->record};
      f.values.resize(e->record->fields.size());
      stack_.push_back(std::move(f));
      return true;
    }
    if (e->type == Type::List) {
      Frame f{.kind = Frame::Kind::List, .record = e->record, .element = e->element};
      stack_.push_back(std::move(f));
      return true;
    }
    return fail(ec, fmt::format("an array for \"{}\", {}", e->name, type_name(e->type)));
  }

  bool on_array_end(std::size_t, error_code& ec) {
    Frame& top = stack_.back();
    if (top.kind == Frame::Kind::Skip) return close_skipped();
    if (top.kind == Frame::Kind::List) {
      Value list(std::move(top.values));
      stack_.pop_back();
      return deliver(ec, std::move(list));
    }
    const auto& fields = top.record->fields;
    for (std::size_t i = top.next; i < fields.size(); ++i)
      if (!may_be_left_out(fields[i].presence))
        return fail(ec, fmt::format("array form stops before \"{}\"", fields[i].name));
    return close_record(ec);
  }

  bool on_comment_part(bjson::string_view, error_code&) { return true; }
  bool on_comment(bjson::string_view, error_code&) { return true; }

  // Gives back the memory of a text left half gathered when the reading stopped.
  void drop_text() {
    if (budget_) budget_->give_back(static_cast<std::int64_t>(text_held_));
    text_held_ = 0;
  }

 private:
  // Stops the parser: the reason is already recorded.
  static bool refuse(error_code& ec) {
    ec = bjson::error::syntax;
    return false;
  }

  bool fail(error_code& ec, std::string reason) {
    if (why.empty()) why = std::move(reason);
    return refuse(ec);
  }

  // Takes the memory of `bytes` kept from the budget, when there is one; false (the reading
  // stops) when it cannot.
  bool keep(error_code& ec, std::size_t bytes) {
    if (!budget_ || budget_->take_kept(bytes)) return true;
    over_budget = true;
    return fail(ec, "past the read's budget");
  }

  // Appends a part of a kept text; a text that grows takes its new room while the old one still
  // holds it, and gives the old one back.
  bool gather(error_code& ec, bjson::string_view part) {
    if (text_.capacity() - text_.size() < part.size()) {
      const std::size_t room = std::max(text_.size() + part.size(), text_.capacity() * 2);
      const std::size_t kept = domain::ical::kept_text(room);
      if (!keep(ec, kept)) return false;
      text_.reserve(room);
      if (budget_) budget_->give_back(static_cast<std::int64_t>(text_held_));
      text_held_ = kept;
    }
    text_.append(part.data(), part.size());
    return true;
  }

  // The heap a block of `n` bytes takes: those bytes and the allocator's word, rounded up to its
  // 16, at least 32. Small blocks, of which a page may hold hundreds of thousands, are charged
  // what they take, not what they hold.
  static std::size_t held_block(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }

  // The marks of the fields seen of an object of `record`, held while it is read.
  static std::size_t marks_of(const Record& record) { return held_block((record.fields.size() + 63) / 64 * 8); }

  // The memory of a record's values, one per field, and, for an object, of the marks of the fields
  // seen (given back when it closes).
  bool keep_fields(error_code& ec, const Record& record, bool object) {
    return keep(ec, held_block(record.fields.size() * sizeof(Value)) + (object ? marks_of(record) : 0));
  }

  // What the next value must be; nothing (and the failure recorded) when no value may come.
  std::optional<Expected> expect() {
    if (stack_.empty()) {
      if (result) {
        if (why.empty()) why = "a second value";
        return std::nullopt;
      }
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
        if (top.next >= top.record->fields.size()) {
          if (why.empty()) why = "array longer than its record";
          return std::nullopt;
        }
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

  bool scalar(error_code& ec, Type type, Value v) {
    auto e = expect();
    if (!e) return refuse(ec);
    if (e->skip) return true;
    if (e->type != type)
      return fail(ec, fmt::format("{} for \"{}\", {}", type_name(type), e->name, type_name(e->type)));
    return deliver(ec, std::move(v));
  }

  // Puts a finished value where the open container expects it.
  bool deliver(error_code& ec, Value v) {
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
          const std::size_t room = std::max<std::size_t>(4, old * 3 / 2);
          if (!keep(ec, held_block(room * sizeof(Value)))) return false;
          top.values.reserve(room);
          if (budget_ && old > 0) budget_->give_back(static_cast<std::int64_t>(held_block(old * sizeof(Value))));
        }
        top.values.push_back(std::move(v));
        break;
      case Frame::Kind::Skip: break;
    }
    return true;
  }

  bool close_record(error_code& ec) {
    const Frame& top = stack_.back();
    if (budget_ && top.kind == Frame::Kind::Object)
      budget_->give_back(static_cast<std::int64_t>(marks_of(*top.record)));
    Value record(top.record, std::move(stack_.back().values));
    stack_.pop_back();
    return deliver(ec, std::move(record));
  }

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

  const Record& root_;
  domain::ical::WorkBudget* budget_;
  std::vector<Frame> stack_;
  std::size_t longest_key_;
  std::string key_;            // the member name being read, up to one byte past any field name
  std::string text_;           // the text being gathered
  std::size_t text_held_ = 0;  // its room, as taken from the budget
  bool text_started_ = false;  // a text's first part has come
  bool text_kept_ = false;     // and the text is kept
};

// The body read into `record`, on `budget` when there is one: the reader (its result, or why it
// stopped) and whether the parser took the whole body as one value.
struct Parsed {
  std::optional<Value> result;
  std::string why;
  bool over_budget = false;
};

Parsed parse(std::string_view body, const Record& record, domain::ical::WorkBudget* budget) {
  // A byte-order mark before the value is read past, as JSON readers may.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  bjson::parse_options options;
  options.max_depth = kMaxDepth;
  bjson::basic_parser<Reader> parser(options, record, budget);
  error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  Reader& reader = parser.handler();
  reader.drop_text();
  Parsed out;
  out.over_budget = reader.over_budget;
  if (!ec && used == body.size() && reader.result) {
    out.result = std::move(reader.result);
    return out;
  }
  out.why = !reader.why.empty() ? std::move(reader.why)
            : !ec               ? fmt::format("bytes after the value, at byte {}", used)
                                : fmt::format("not JSON at byte {}", used);
  return out;
}

}  // namespace

std::expected<Value, std::string> read(std::string_view body, const Record& record) {
  Parsed parsed = parse(body, record, nullptr);
  if (!parsed.result) return std::unexpected(std::move(parsed.why));
  return std::move(*parsed.result);
}

std::expected<Value, Unread> read(std::string_view body, const Record& record, domain::ical::WorkBudget& budget) {
  if (!budget.take(static_cast<std::int64_t>(body.size()) * kJsonByteWork)) return std::unexpected(Unread::OverBudget);
  Parsed parsed = parse(body, record, &budget);
  if (parsed.over_budget) return std::unexpected(Unread::OverBudget);
  if (!parsed.result) return std::unexpected(Unread::Malformed);
  return std::move(*parsed.result);
}

}  // namespace providers::calendar::records
