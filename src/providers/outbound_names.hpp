// The names of the outbound floor that every provider uses, declared once for them all: each
// provider's namespace lies within `providers` and finds them here; a provider declares beside
// its own code only the few more it uses.
#pragma once

#include "outbound/http.hpp"
#include "outbound/provider_error.hpp"

namespace providers {

using outbound::HttpClient;
using outbound::HttpRequest;
using outbound::normalize_http;
using outbound::ProviderError;
using outbound::ProviderErrorKind;
using outbound::ProviderResult;
using outbound::read_limited;

}  // namespace providers
