// A login's caller from an address, as a request from it would name it (http::client_of): its
// client key and where it stands (its networks), with a device cookie when it has one. What the
// login tests share (core/auth_test.cpp, core/auth_churns_test.cpp).
//
//   const testsupport::From her("2001:db8:ffff:1::1");
//   auth::login(app->accounts(), "ana@example.com", kPassword, her.caller());
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/auth.hpp"
#include "web/http.hpp"

namespace testsupport {

struct From {
  explicit From(const std::string& address, std::optional<std::string> device = std::nullopt)
      : client(http::client_of({}, address, {})), cookie(std::move(device)) {}
  // Views into what it keeps.
  auth::Caller caller() const {
    return auth::Caller{client.key, client.via, client.path,
                        cookie ? std::optional<std::string_view>(*cookie) : std::nullopt};
  }
  http::Client client;
  std::optional<std::string> cookie;
};

}  // namespace testsupport
