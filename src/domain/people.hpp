// The rules of the people directory: who an attendee row is (person keys and the one alias
// merge), the company of an address, the directory built from the rows, and the text filter that
// the people and decision lists share. Pure: the rows come from the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace domain::people {

// The filters of the people and decision lists read only this many code points of `q`.
inline constexpr std::size_t kFilterChars = 120;

// One attendee row of the owner joined with its meeting.
struct Row {
  std::string attendee_id;
  std::string name;                  // as stored
  std::optional<std::string> email;  // as stored; nothing for NULL
  std::string meeting_id;
  std::string meeting_date;  // the meeting's starts_at, else its created_at, as stored
};

// Name key ("n:...") -> the one e-mail key ("e:...") that name was seen with.
using Aliases = std::map<std::string, std::string, std::less<>>;

// One person of the directory.
struct Person {
  std::string key;                          // canonical person key; the person's identity in links
  std::string name;                         // the name on the row of their newest meeting
  std::optional<std::string> email;         // as stored on their first row that had one
  std::optional<std::string> company;       // company_of(email)
  std::optional<std::string> last_meeting;  // the greatest meeting date of their rows
  std::uint64_t meetings = 0;               // distinct meetings
  std::int64_t open_items = 0;              // open action items assigned to any of their rows
};

// The free personal-mail domains (global and Brazilian) that name no company, lower case.
inline constexpr std::array<std::string_view, 21> kPersonalMailDomains = {
    "gmail.com",    "googlemail.com", "hotmail.com",    "outlook.com", "live.com",   "msn.com",        "yahoo.com",
    "icloud.com",   "me.com",         "mac.com",        "aol.com",     "proton.me",  "protonmail.com", "gmx.com",
    "yahoo.com.br", "hotmail.com.br", "outlook.com.br", "uol.com.br",  "bol.com.br", "terra.com.br",   "ig.com.br",
};

// "e:" and the e-mail trimmed of White_Space with ASCII letters lower-cased; without an e-mail,
// "n:" and the name trimmed and fully lower-cased.
std::string person_key(std::string_view name, std::optional<std::string_view> email);

// The names (trimmed, lower-cased) seen with exactly one distinct e-mail key, as "n:" keys
// mapped to that e-mail key. Rows without an e-mail add nothing.
Aliases aliases(std::span<const Row> rows);

// The key the row counts under: its e-mail key when the row's person key is an aliased name,
// else its person key.
std::string canonical_key(const Aliases& aliases, const Row& row);

// The lower-cased domain after the last "@", trimmed; nothing without an e-mail, without "@",
// for a blank domain, or for a personal-mail domain.
std::optional<std::string> company_of(std::optional<std::string_view> email);

// Everybody of the rows but the user of `own_email`, newest last meeting first, then by name
// (bytes). Rows whose e-mail equals `own_email` (ASCII case ignored) and rows whose canonical key
// is the user's own are left out. `open_items` counts open items by attendee id.
std::vector<Person> directory(std::span<const Row> rows,
                              const std::map<std::string, std::int64_t, std::less<>>& open_items,
                              std::string_view own_email);

// The group of the people without a company.
inline constexpr std::string_view kNoCompany = "Sem empresa";

// People of one company, in the order given.
struct CompanyGroup {
  std::string company;  // the company, or kNoCompany
  std::vector<Person> people;
};

// The people grouped by company (byte-equal names), groups in the order of their first person,
// with the group kNoCompany moved last.
std::vector<CompanyGroup> by_company(std::span<const Person> people);

// The form in which the filters compare texts: fold_accents, then full lower-casing.
std::string filter_fold(std::string_view s);

// The terms of a filter text: its first kFilterChars code points, folded, split at White_Space.
std::vector<std::string> filter_terms(std::string_view filter);

// True when every term occurs in the folded text; true for no terms.
bool has_terms(std::string_view folded, std::span<const std::string> terms);

// True when every term of the filter occurs in the person's name, e-mail and company together.
// A filter without terms matches everybody.
bool matches(const Person& person, std::string_view filter);

}  // namespace domain::people
