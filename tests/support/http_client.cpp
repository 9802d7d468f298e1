// The tests' HTTP client (libcurl): a call, its answer's headers and cookies, form bodies.
#include "support/support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "domain/percent.hpp"
#include "support/builders.hpp"
#include "support/forms.hpp"
#include "support/support_parts.hpp"
#include "support/wait.hpp"
#include "top/boot.hpp"

namespace testsupport {

using parts::lower_ascii;

// ---- HTTP client ----

namespace {

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// full size would make it abort the transfer.
size_t collect_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this once for each header line, with the line ending included. "Location:
// /meetings" is stored as ("location", "/meetings").
size_t collect_header(char* data, size_t size, size_t n, void* out) {
  auto* headers = static_cast<HeaderList*>(out);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a 100 Continue came first
    return size * n;
  }
  // The blank line that closes the headers has no colon and is dropped here.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    headers->emplace_back(lower_ascii(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

// Names were stored in lower case and are compared exactly, so ask for "location", not "Location".
// The first of several equal names wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> HttpResponse::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k == name) out.push_back(v);
  return out;
}

// From "tr_session=abc; Path=/" the part before the first semicolon is kept, then split at its
// first equals sign, so a value may itself hold one. The attributes are ignored.
std::optional<std::string> HttpResponse::cookie(std::string_view name) const {
  for (const auto& line : all("set-cookie")) {
    std::string_view pair = std::string_view(line).substr(0, line.find(';'));
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
  }
  return std::nullopt;
}

HttpResponse http_call(const std::string& base_url, const HttpRequest& request) {
  // A function's static is initialised once even when several threads make the first call
  // together, which the global set-up of libcurl needs.
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
  HttpResponse response;
  CURL* curl = curl_easy_init();
  std::string url = base_url + request.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Ignores any proxy named in the environment, so calls go straight to the server under test.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The "host!" prefix tells libcurl that this is an address to call from, not the name of a
  // network interface.
  if (!request.from.empty()) curl_easy_setopt(curl, CURLOPT_INTERFACE, ("host!" + request.from).c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(patient(std::chrono::seconds(30)).count()));
  // A redirect is returned as it came, so that tests can check its status and Location.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  // NOBODY makes libcurl send HEAD and not wait for a body that never comes; changing only the
  // method's name would leave it waiting.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // libcurl keeps the pointer without copying, so the body must live until the call is performed.
  // The explicit size lets it hold zero bytes.
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_slist* list = nullptr;
  bool has_type = false, has_expect = false;
  for (const auto& [k, v] : request.headers) {
    list = curl_slist_append(list, (k + ": " + v).c_str());
    has_type = has_type || lower_ascii(k) == "content-type";
    has_expect = has_expect || lower_ascii(k) == "expect";
  }
  // A name with nothing after its colon removes the header libcurl would add itself. Without this,
  // a body sent with no type would be labelled as a form.
  if (request.body && !has_type) list = curl_slist_append(list, "Content-Type:");
  // Likewise stops libcurl from announcing a larger body with "Expect: 100-continue" and pausing
  // for the answer, unless the test sends that header itself.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  } else {
    // A transfer that failed, by refusal or timeout for instance, is reported in error rather than
    // thrown, and status is left unset.
    response.error = curl_easy_strerror(rc);
  }
  // The handle only points to the list, so it is freed after the transfer has ended.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return response;
}

HttpResponse http_get(const std::string& base_url, const std::string& path, const HeaderList& headers) {
  return http_call(base_url, HttpRequest{"GET", path, headers, std::nullopt});
}

HttpResponse http_post_form(const std::string& base_url, const std::string& path, const std::string& body,
                            const HeaderList& headers) {
  HeaderList all{{"Content-Type", "application/x-www-form-urlencoded"}};
  // The caller's headers come after the form type and do not replace it, so one passed here would
  // be sent as a second Content-Type.
  all.insert(all.end(), headers.begin(), headers.end());
  return http_call(base_url, HttpRequest{"POST", path, all, body});
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Every field adds at least its equals sign, so out is empty only before the first one, even
    // when a name is empty. The pairs (a, 1) and (b, 2) give "a=1&b=2".
    if (!out.empty()) out += '&';
    out += domain::percent::form_encode(k) + "=" + domain::percent::form_encode(v);
  }
  return out;
}

}  // namespace testsupport
