/*
 * Turns attendee rows into people by reducing each row to a string key and merging rows with equal
 * keys. directory first runs aliases over all the rows, because a row with only a name can join an
 * e-mail only once no second e-mail is known for that name; it then folds each row into the entry
 * of its canonical_key and sorts the result. by_company and matches work on finished people. No
 * state is kept between calls.
 */
#include "domain/people.hpp"

#include <algorithm>
#include <set>

#include "domain/text.hpp"

namespace domain::people {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The name as person keys and aliases compare it: trimmed, fully lower-cased.
std::string name_key(std::string_view name) { return text::lower(text::trim(name)); }

}  // namespace

std::string person_key(std::string_view name, std::optional<std::string_view> email) {
  if (email) return "e:" + ascii_lowered(text::trim(*email));
  return "n:" + name_key(name);
}

Aliases aliases(std::span<const Row> rows) {
  std::map<std::string, std::set<std::string>, std::less<>> seen;
  for (const Row& r : rows) {
    if (!r.email) continue;
    seen[name_key(r.name)].insert(person_key(r.name, *r.email));
  }
  Aliases out;
  // A name seen with two e-mail keys is ambiguous and gets no alias, so its rows without an e-mail
  // stay under their own "n:" key.
  for (auto& [name, keys] : seen)
    if (keys.size() == 1) out.emplace("n:" + name, *keys.begin());
  return out;
}

// Alias keys all begin with "n:", so a row with an e-mail passes through unchanged; only rows
// without one can be redirected.
std::string canonical_key(const Aliases& aliases, const Row& row) {
  std::string key = person_key(row.name, row.email);
  if (auto it = aliases.find(key); it != aliases.end()) return it->second;
  return key;
}

std::optional<std::string> company_of(std::optional<std::string_view> email) {
  if (!email) return std::nullopt;
  std::size_t at = email->rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string domain = ascii_lowered(text::trim(email->substr(at + 1)));
  if (domain.empty()) return std::nullopt;
  if (std::ranges::find(kPersonalMailDomains, std::string_view(domain)) != kPersonalMailDomains.end())
    return std::nullopt;
  return domain;
}

std::vector<Person> directory(std::span<const Row> rows,
                              const std::map<std::string, std::int64_t, std::less<>>& open_items,
                              std::string_view own_email) {
  const Aliases merged = aliases(rows);
  const std::string own_key = person_key("", own_email);
  struct Entry {
    Person person;
    std::set<std::string, std::less<>> meeting_ids;
  };
  std::map<std::string, Entry, std::less<>> by_key;
  for (const Row& r : rows) {
    if (r.email && equal_ignoring_ascii_case(*r.email, own_email)) continue;
    std::string key = canonical_key(merged, r);
    // Also catches the user's rows without an e-mail, once their name is aliased to own_key.
    if (key == own_key) continue;
    auto it = by_key.find(key);
    if (it == by_key.end()) {
      Person p;
      p.key = key;
      p.name = r.name;
      p.email = r.email;
      p.company = company_of(r.email);
      it = by_key.emplace(key, Entry{std::move(p), {}}).first;
    }
    Person& p = it->second.person;
    // Two rows of one person in the same meeting count one meeting, while the open items below are
    // added for both.
    if (it->second.meeting_ids.insert(r.meeting_id).second) ++p.meetings;
    // The entry may have been created by a row without an e-mail; the first later row that has one
    // supplies address and company.
    if (!p.email && r.email) {
      p.email = r.email;
      p.company = company_of(r.email);
    }
    // Dates compare as text, so newest means greatest in byte order. On equal dates the name of
    // the earlier row stays.
    if (!p.last_meeting || r.meeting_date > *p.last_meeting) {
      p.last_meeting = r.meeting_date;
      p.name = r.name;
    }
    if (auto open = open_items.find(r.attendee_id); open != open_items.end()) p.open_items += open->second;
  }
  std::vector<Person> out;
  out.reserve(by_key.size());
  for (auto& [key, entry] : by_key) out.push_back(std::move(entry.person));
  std::ranges::stable_sort(out, [](const Person& a, const Person& b) {
    // People without a date go last. Past this line both have a date or neither has, so the
    // dereference below, reached only when they differ, finds two values.
    if (a.last_meeting.has_value() != b.last_meeting.has_value()) return a.last_meeting.has_value();
    if (a.last_meeting != b.last_meeting) return *a.last_meeting > *b.last_meeting;
    return a.name < b.name;
  });
  return out;
}

std::vector<CompanyGroup> by_company(std::span<const Person> people) {
  std::vector<CompanyGroup> out;
  for (const Person& p : people) {
    std::string_view company = p.company ? std::string_view(*p.company) : kNoCompany;
    auto group = std::ranges::find(out, company, &CompanyGroup::company);
    // insert may move the groups to new storage, so group takes the iterator it returns.
    if (group == out.end()) group = out.insert(out.end(), CompanyGroup{std::string(company), {}});
    group->people.push_back(p);
  }
  std::ranges::stable_partition(out, [](const CompanyGroup& g) { return g.company != kNoCompany; });
  return out;
}

std::string filter_fold(std::string_view s) { return text::lower(text::fold_accents(s)); }

std::vector<std::string> filter_terms(std::string_view filter) {
  return text::split_white_space(filter_fold(text::first_chars(filter, kFilterChars)));
}

bool has_terms(std::string_view folded, std::span<const std::string> terms) {
  return std::ranges::all_of(terms, [&](const std::string& t) { return folded.find(t) != std::string_view::npos; });
}

bool matches(const Person& person, std::string_view filter) {
  // Terms hold no white space, so the joining spaces stop a term from matching across two fields.
  std::string haystack = person.name + " " + person.email.value_or("") + " " + person.company.value_or("");
  return has_terms(filter_fold(haystack), filter_terms(filter));
}

}  // namespace domain::people
