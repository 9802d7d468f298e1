// The account pages: login and sign-up.
#pragma once

#include <string>
#include <string_view>

namespace ui {

struct Refill;

// The login page: a refusal (`refused`, else null) as the layout's error flash and beside the
// password field, which it marks (the e-mail put back, the password never); the expiry warning
// when `expired`, and the return target in a hidden field.
std::string login(const Refill* refused, bool expired, std::string_view next);

// The sign-up page: a refusal (`refused`, else null) as the layout's error flash and beside the
// field it names (the name when it names none), with the name and e-mail put back; the time zone
// always starts as "America/Sao_Paulo" and the password is never put back.
std::string signup(const Refill* refused);

}  // namespace ui
