// HTML by type. html::format writes its arguments into a fixed template and escapes every text
// argument (domain::text::escape); a fragment already built passes as html::Html, and a constant
// of trusted markup passes only when its call site marks it with html::trusted(...).
//
//   body += html::format("<article><h3>{}</h3><p>{}</p></article>", s.heading, s.body);  // both escaped
//   body += html::format("<p>{}</p>", html::trusted(kConsentLine));                         // the visible exception
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "domain/text.hpp"

namespace html {

class Html;
Html trusted(std::string_view markup);

// A piece of HTML that is safe to write as it is.
class Html {
 public:
  Html() = default;

  const std::string& str() const& { return text_; }
  std::string str() && { return std::move(text_); }
  bool empty() const { return text_.empty(); }

  Html& operator+=(const Html& more) {
    text_ += more.text_;
    return *this;
  }
  friend Html operator+(Html a, const Html& b) { return a += b; }

 private:
  explicit Html(std::string text) : text_(std::move(text)) {}
  friend Html trusted(std::string_view markup);
  friend struct Access;

  std::string text_;
};

// Markup the caller wrote itself, passed unchanged. Only for constants and for HTML built by a
// function that escapes on its own (domain::text::highlight); the reason is visible where it is used.
inline Html trusted(std::string_view markup) { return Html(std::string(markup)); }

// Text as escaped HTML.
inline Html text(std::string_view value) { return trusted(domain::text::escape(value)); }

namespace detail {

inline std::string_view arg(const Html& h) { return h.str(); }
inline std::string arg(std::string_view value) { return domain::text::escape(value); }
inline std::string arg(const std::string& value) { return domain::text::escape(value); }
inline std::string arg(const char* value) { return domain::text::escape(value); }
template <class T>
requires std::is_arithmetic_v<std::remove_cvref_t<T>> T arg(T value) { return value; }

template <class T>
using arg_t = std::remove_cvref_t<decltype(arg(std::declval<T>()))>;

}  // namespace detail

// The template with each {} replaced by its argument: text escaped, Html as it is, numbers as
// fmt writes them.
template <class... Args>
Html format(fmt::format_string<detail::arg_t<Args>...> templ, Args&&... args) {
  return trusted(fmt::format(templ, detail::arg(std::forward<Args>(args))...));
}

}  // namespace html
