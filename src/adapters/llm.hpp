// The language-model provider: an OpenAI-compatible chat-completions API or the offline fake.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "adapters/http.hpp"
#include "adapters/mod.hpp"

namespace adapters::llm {

// The configured OpenAI-compatible chat API.
struct OpenAiLlm {
  std::string base_url;
  std::string model;
  std::optional<std::string> api_key;
  std::chrono::milliseconds timeout{45000};
  HttpClient client;
};

// The offline summariser: derives its draft from the request alone and keeps no state.
class FakeLlm {};

using Llm = std::variant<OpenAiLlm, std::shared_ptr<FakeLlm>>;

}  // namespace adapters::llm
