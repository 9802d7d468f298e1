// The account pages: login and sign-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ui {

// The login page: the optional error as the layout's error flash, the e-mail put back, the
// expiry warning when `expired`, and the return target in a hidden field.
std::string login(std::optional<std::string_view> error, std::string_view email, bool expired, std::string_view next);

// The sign-up page: the optional error, the e-mail and name put back; the time zone always
// starts as "America/Sao_Paulo".
std::string signup(std::optional<std::string_view> error, std::string_view email, std::string_view name);

}  // namespace ui
