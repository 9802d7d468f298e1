/*
 * Turns raw form text into values ready to store, or into an Invalid error carrying a Portuguese
 * sentence. zone_name and retention_days both go through trimmed, which gives nothing for invalid
 * UTF-8, so such text ends in the same error as any other unusable value. template_sections cleans
 * its text itself and rebuilds it from the headings it accepts.
 */
#include "domain/settings.hpp"

#include <fmt/format.h>

#include <vector>

#include "domain/text.hpp"
#include "domain/time.hpp"

using base::AppError;
using base::Result;

namespace domain::settings {

namespace {

// The text trimmed of white space; nothing when it is not UTF-8 (no form field of ours can be).
std::optional<std::string_view> trimmed(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text::trim(text);
}

}  // namespace

Result<std::string> zone_name(std::string_view text) {
  if (auto name = trimmed(text); name && !name->empty() && time::find_zone(*name)) return std::string(*name);
  return std::unexpected(AppError::invalid("Fuso horário desconhecido. Use um nome como America/Sao_Paulo."));
}

Result<std::optional<std::int64_t>> retention_days(std::string_view text) {
  const auto value = trimmed(text);
  // Success with an empty optional means no retention limit, which callers must tell apart from
  // the error result.
  if (value && (value->empty() || *value == "never")) return std::optional<std::int64_t>();
  const auto days = value ? text::parse_signed(*value) : std::nullopt;
  if (!days) return std::unexpected(AppError::invalid("Retenção precisa ser um número de dias."));
  if (*days < kMinRetentionDays || *days > kMaxRetentionDays)
    return std::unexpected(AppError::invalid("Retenção entre 7 e 3650 dias, ou nunca."));
  return std::optional<std::int64_t>(*days);
}

std::string preferences_detail(bool delete_audio, std::optional<std::int64_t> retention_days) {
  return fmt::format("delete_audio={} retention={}", delete_audio ? "true" : "false",
                     retention_days ? fmt::format("Some({})", *retention_days) : std::string("None"));
}

Result<std::string> template_sections(std::string_view sections) {
  // Owns the bytes that rest views, so it has to outlive the loop.
  const std::string cleaned = text::clean(sections);
  std::vector<std::string> headings;
  std::string_view rest = cleaned;
  while (true) {
    const std::size_t end = rest.find('\n');
    // Runs before the end test, so a last line without a line feed still counts: "A\n\nB" gives A
    // and B. With end at npos, substr takes all that remains.
    std::string heading = text::line(rest.substr(0, end));
    if (!heading.empty()) headings.push_back(std::move(heading));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (headings.empty()) return std::unexpected(AppError::invalid("Escreva pelo menos uma seção, uma por linha."));
  if (headings.size() > kMaxHeadings) return std::unexpected(AppError::invalid("Um modelo aceita até 8 seções."));
  for (const std::string& h : headings)
    if (text::char_count(h) > kMaxHeadingChars)
      return std::unexpected(
          AppError::invalid(fmt::format("A seção \"{}…\" passa de 80 caracteres.", text::first_chars(h, 20))));
  std::string joined;
  for (const std::string& h : headings) {
    // No heading is empty, so joined is empty only before the first one and no line feed leads the
    // text.
    if (!joined.empty()) joined += '\n';
    joined += h;
  }
  return joined;
}

}  // namespace domain::settings
