// The rules of the settings forms: the preferences (zone, retention) and the headings of a note
// template. Pure: the caller stores what these return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace domain::settings {

inline constexpr std::int64_t kMinRetentionDays = 7;
inline constexpr std::int64_t kMaxRetentionDays = 3650;
inline constexpr std::size_t kMaxHeadings = 8;
inline constexpr std::size_t kMaxHeadingChars = 80;

// The zone name trimmed of white space when it names an IANA zone exactly (domain::time::find_zone);
// Invalid "Fuso horário desconhecido. Use um nome como America/Sao_Paulo." otherwise, empty included.
base::Result<std::string> zone_name(std::string_view text);

// The retention in days of the form field, trimmed: none for "" or "never"; a decimal integer
// (optional "+" or "-") of 7 to 3650. Invalid "Retenção precisa ser um número de dias." for
// anything that is not such a number, "Retenção entre 7 e 3650 dias, ou nunca." outside the range.
base::Result<std::optional<std::int64_t>> retention_days(std::string_view text);

// The audit detail of saved preferences: "delete_audio=true retention=Some(30)" or
// "delete_audio=false retention=None".
std::string preferences_detail(bool delete_audio, std::optional<std::int64_t> retention_days);

// The stored sections text of a template: the text cleaned, split at line feeds, each line made
// one line, blank ones dropped, joined by line feeds. Invalid, checked in this order: no heading
// "Escreva pelo menos uma seção, uma por linha.", more than 8 "Um modelo aceita até 8 seções.",
// the first heading over 80 characters "A seção \"{first 20 characters}…\" passa de 80 caracteres.".
base::Result<std::string> template_sections(std::string_view text);

}  // namespace domain::settings
