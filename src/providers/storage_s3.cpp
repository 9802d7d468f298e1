/*
 * Keeps objects in an S3 bucket over HTTP, authorising each request through its URL rather than
 * through headers. S3Store::create turns the settings into a base URL ending in "/", and each
 * operation then goes through exchange, which appends the key, has presign sign the URL and sends
 * the request. exchange reports only failures to sign or send; the operations judge the status
 * themselves. Listings are parsed from XML page by page, and remove_prefix deletes what such a
 * full listing names.
 */
#include <expat.h>
#include <openssl/evp.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <ctime>

#include "domain/percent.hpp"
#include "domain/url.hpp"
#include "providers/storage.hpp"

namespace providers::storage {

namespace {

ProviderError permanent(const char* message) { return {message, std::nullopt, ProviderErrorKind::Permanent}; }
ProviderError storage_refused(std::uint16_t status) {
  return {"O armazenamento recusou a chamada.", status, ProviderErrorKind::HttpStatus};
}

// Redirects count as failures too: 204 passes, 301 does not.
bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

// Changes ASCII letters only, whatever the locale; all other bytes pass through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- Bucket listings ---------------------------------------------------------------------

// What one ListObjectsV2 answer holds.
struct ListPage {
  std::vector<std::string> keys;
  bool truncated = false;
  // Needed only when truncated is set: it is sent back to ask for the page after this one.
  std::string next_token;
};

// Reads a ListBucketResult document: the Key of each Contents, IsTruncated and
// NextContinuationToken; other elements are ignored, namespaces too. Nothing when the document is
// not well-formed or declares a document type (no entity of the answer is ever expanded).
class ListReader {
 public:
  // Good for one document: path_, text_ and the flags are not reset and page_ is moved out at the
  // end, so list builds a new reader for each page. An empty answer still goes through one
  // XML_Parse call, as the final slice of zero bytes, and fails there for want of a root element.
  std::optional<ListPage> read(std::string_view xml) {
    XML_Parser parser = XML_ParserCreateNS(nullptr, '|');
    if (!parser) return std::nullopt;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &ListReader::start, &ListReader::end);
    XML_SetCharacterDataHandler(parser, &ListReader::text);
    XML_SetStartDoctypeDeclHandler(parser, &ListReader::doctype);
    parser_ = parser;
    bool ok = true;
    std::string_view rest = xml;
    // Fed in slices: a length of an int, whatever the answer's size.
    do {
      const std::size_t n = std::min<std::size_t>(rest.size(), 1 << 20);
      // The last argument marks the final slice, on which expat checks that the document is
      // complete. An answer of 2.5 MiB goes in as 1 MiB, 1 MiB and 0.5 MiB, with only the third
      // marked; one of exactly 1 MiB is final at once.
      ok = XML_Parse(parser, rest.data(), static_cast<int>(n), n == rest.size()) == XML_STATUS_OK;
      rest.remove_prefix(n);
    } while (ok && !rest.empty());
    XML_ParserFree(parser);
    if (!ok || refused_ || !root_seen_) return std::nullopt;
    if (page_.truncated && page_.next_token.empty()) return std::nullopt;  // no way to go on
    return std::move(page_);
  }

 private:
  // With '|' as the separator given to the parser, expat reports a namespaced element as its URI,
  // '|' and the name, so "uri|Key" gives "Key"; a name without a namespace comes back whole. The
  // view borrows expat's buffer, hence the copy into path_.
  static std::string_view local(const XML_Char* name) {
    std::string_view n = name;
    std::size_t bar = n.rfind('|');
    return bar == std::string_view::npos ? n : n.substr(bar + 1);
  }

  static void start(void* self, const XML_Char* name, const XML_Char**) {
    auto& r = *static_cast<ListReader*>(self);
    r.path_.emplace_back(local(name));
    r.text_.clear();
    // Only the outermost element decides this. A well-formed XML error answer with another root
    // therefore yields nothing instead of passing for an empty listing.
    if (r.path_.size() == 1) r.root_seen_ = r.path_[0] == "ListBucketResult";
  }

  static void end(void* self, const XML_Char*) {
    auto& r = *static_cast<ListReader*>(self);
    const auto& p = r.path_;
    // The full path must match, so a Key anywhere but directly inside Contents is ignored. This
    // runs before the pop, while path_ still ends with the element being closed.
    if (p.size() == 3 && p[0] == "ListBucketResult" && p[1] == "Contents" && p[2] == "Key")
      r.page_.keys.push_back(r.text_);
    else if (p.size() == 2 && p[0] == "ListBucketResult" && p[1] == "IsTruncated")
      r.page_.truncated = r.text_ == "true";
    else if (p.size() == 2 && p[0] == "ListBucketResult" && p[1] == "NextContinuationToken")
      r.page_.next_token = r.text_;
    r.path_.pop_back();
    r.text_.clear();
  }

  // Expat may deliver one element's text in several calls, and the bytes are not null-terminated:
  // a key written "a&amp;b" comes in pieces and is whole only at the end tag. Hence the append
  // here and the clearing in start and end.
  static void text(void* self, const XML_Char* s, int len) {
    static_cast<ListReader*>(self)->text_.append(s, static_cast<std::size_t>(len));
  }

  static void doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto& r = *static_cast<ListReader*>(self);
    r.refused_ = true;
    // XML_FALSE makes the stop final, so the XML_Parse call in progress returns an error and the
    // loop in read ends.
    XML_StopParser(r.parser_, XML_FALSE);
  }

  // Kept only so that doctype can stop the parse; read creates and frees the parser, and the
  // pointer is stale afterwards.
  XML_Parser parser_ = nullptr;
  // Names of the elements open at this moment, the root first.
  std::vector<std::string> path_;
  std::string text_;
  ListPage page_;
  bool root_seen_ = false;
  bool refused_ = false;
};

// ---- Signature Version 4 -----------------------------------------------------------------

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High half first, two lower-case digits per byte: 0x3c gives "3c".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::optional<std::string> sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return std::nullopt;
  return hex(digest, len);
}

using Mac = std::array<unsigned char, 32>;

// Nothing when OpenSSL fails or the result is not exactly 32 bytes, so a short MAC is never used
// as a key or a signature.
std::optional<Mac> hmac_sha256(std::string_view key, std::string_view data) {
  Mac out{};
  std::size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), out.size(), &len) ||
      len != out.size())
    return std::nullopt;
  return out;
}

// Borrows the bytes of `m`, which must outlive the view. The length travels with it, so zero bytes
// inside a MAC do not cut it short.
std::string_view view(const Mac& m) { return {reinterpret_cast<const char*>(m.data()), m.size()}; }

// Builds the text the service will rebuild from the request, signs it and returns `url` with the
// query attached. `url` must be absolute http or https with a host and without a query, because
// "?" is appended to it below. What is signed must match what is sent byte for byte, or the
// service computes another signature and refuses the request.
std::optional<std::string> presign_url(std::string_view method, std::string_view url, const Credentials& credentials,
                                       std::string_view region, std::chrono::system_clock::time_point at,
                                       std::chrono::seconds expires,
                                       std::span<const std::pair<std::string, std::string>> extra) {
  auto parsed = domain::url::parse_absolute(url);
  if (!parsed || parsed->has_query() || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  std::string scheme = lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;

  // The Host header as the client sends it: the port only when it is not the scheme's default.
  std::string host(parsed->encoded_host());
  std::string_view port = parsed->port();
  if (!port.empty() && !((scheme == "http" && port == "80") || (scheme == "https" && port == "443")))
    host += fmt::format(":{}", port);

  std::string path = parsed->path();
  // A request for an empty path goes out as "/", so that is what gets signed.
  std::string canonical_uri = path.empty() ? "/" : domain::percent::uri_encode(path, "/");

  std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  if (!gmtime_r(&seconds, &tm)) return std::nullopt;
  // 16 and 8 characters plus the terminator, as in "20240102T030405Z" and "20240102". strftime
  // returns 0 when the text does not fit, so a year of five digits ends in the refusal below.
  char stamp[17];
  char date[9];
  if (std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm) != 16 ||
      std::strftime(date, sizeof date, "%Y%m%d", &tm) != 8)
    return std::nullopt;

  // The same date, region, "s3" and "aws4_request" go into the key derivation below, in the same
  // order; changing one place without the other breaks every signature. With region "auto" it
  // reads "20240102/auto/s3/aws4_request".
  std::string scope = fmt::format("{}/{}/s3/aws4_request", date, region);
  // The canonical query: every parameter encoded, sorted by name; the signature joins it last.
  std::vector<std::pair<std::string, std::string>> params{
      {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
      {"X-Amz-Credential", domain::percent::uri_encode(credentials.access_key_id + "/" + scope)},
      {"X-Amz-Date", stamp},
      {"X-Amz-Expires", std::to_string(expires.count())},
      {"X-Amz-SignedHeaders", "host"},
  };
  for (const auto& [name, value] : extra)
    params.emplace_back(domain::percent::uri_encode(name), domain::percent::uri_encode(value));
  // Sorted after encoding, in byte order, where capitals precede small letters: a listing's query
  // has its X-Amz names first, then continuation-token, list-type, max-keys and prefix. Equal
  // names are ordered by value.
  std::sort(params.begin(), params.end());
  std::string query;
  for (const auto& [name, value] : params) query += fmt::format("{}{}={}", query.empty() ? "" : "&", name, value);
  // One line break ends the host header and the next closes the header list. Only host is signed,
  // so exchange can add content-type freely, and UNSIGNED-PAYLOAD leaves the body out of the
  // signature, so nothing has to hash it.
  std::string canonical_request =
      fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", method, canonical_uri, query, host);
  auto request_hash = sha256_hex(canonical_request);
  if (!request_hash) return std::nullopt;
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp, scope, *request_hash);

  // Each MAC is the key for the next, which ties the signing key to one day, one region and one
  // service; the secret itself only enters the first step.
  auto k_date = hmac_sha256("AWS4" + credentials.secret_access_key, date);
  if (!k_date) return std::nullopt;
  auto k_region = hmac_sha256(view(*k_date), region);
  if (!k_region) return std::nullopt;
  auto k_service = hmac_sha256(view(*k_region), "s3");
  if (!k_service) return std::nullopt;
  auto k_signing = hmac_sha256(view(*k_service), "aws4_request");
  if (!k_signing) return std::nullopt;
  auto signature = hmac_sha256(view(*k_signing), to_sign);
  if (!signature) return std::nullopt;

  return fmt::format("{}?{}&X-Amz-Signature={}", url, query, hex(signature->data(), signature->size()));
}

}  // namespace

// ---- S3Store -----------------------------------------------------------------------------

std::optional<std::string> presign(std::string_view method, std::string_view url, const Credentials& credentials,
                                   std::string_view region, std::chrono::system_clock::time_point at,
                                   std::chrono::seconds expires,
                                   std::span<const std::pair<std::string, std::string>> query) {
  // Callers get one kind of failure: an exception from building the strings or the URL ends as
  // nothing, like a refused URL.
  try {
    return presign_url(method, url, credentials, region, at, expires, query);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ProviderResult<S3Store> S3Store::create(const S3Settings& settings, HttpClient client) {
  try {
    auto endpoint = domain::url::parse_uri(settings.endpoint);
    if (!endpoint) return std::unexpected(permanent("TALLYROOM_S3_ENDPOINT inválido."));
    std::string scheme = lower(endpoint->scheme());
    if ((scheme != "http" && scheme != "https") || !endpoint->has_authority() || endpoint->encoded_host().empty() ||
        settings.bucket.empty())
      return std::unexpected(permanent("Bucket S3 inválido."));
    // Path style: the bucket name and "/" resolved against the endpoint.
    const std::string relative = settings.bucket + "/";
    // A bucket name that would name a scheme or a host of its own ("x:", "//host") is none.
    auto reference = domain::url::parse_reference(relative);
    // A reference that is refused leaves `base` empty, so it meets the same error as a bad result
    // below.
    auto base = reference && !reference->has_scheme() && !reference->has_authority()
                    ? domain::url::resolve(*endpoint, *reference)
                    : std::nullopt;
    if (!base || base->has_query() || base->has_fragment() || !base->encoded_path().ends_with('/'))
      return std::unexpected(permanent("Bucket S3 inválido."));
    // The host is signed as the client sends it; lower case leaves no room for a difference.
    base->normalize_scheme();
    base->normalize_authority();
    std::string region = settings.region.empty() ? std::string("auto") : settings.region;
    return S3Store(std::string(base->buffer()), settings.bucket, std::move(region),
                   Credentials{settings.access_key_id, settings.secret_access_key}, std::move(client));
  } catch (const std::exception&) {
    return std::unexpected(permanent("Bucket S3 inválido."));
  }
}

// Any HTTP answer counts as a result here, a 403 or 500 included. An empty key addresses the
// bucket itself, as list does.
ProviderResult<HttpResponse> S3Store::exchange(std::string_view method, std::string_view key,
                                               std::optional<std::string> body,
                                               std::span<const std::pair<std::string, std::string>> query) const {
  // Signed with the system's own clock: the signature must hold for the service, whatever clock
  // the application runs on.
  auto url = presign(method, base_url_ + std::string(key), credentials_, region_, std::chrono::system_clock::now(),
                     kPresignValidity, query);
  if (!url) return std::unexpected(normalize_http(TransportError{TransportErrorKind::Other, std::nullopt, "presign"}));
  HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(*url);
  // Tests for a body, not for its length: putting an empty object still sends the header.
  if (body) request.headers.emplace_back("content-type", "application/octet-stream");
  request.body = std::move(body);
  request.timeout = kS3Timeout;
  request.read_limit = kReadLimit;
  auto response = client_.send(request);
  if (!response) return std::unexpected(normalize_http(response.error()));
  return std::move(*response);
}

// A missing object comes back as an HttpStatus error carrying 404, the same status and kind that
// LocalStore::get gives.
ProviderResult<Bytes> S3Store::get(std::string_view key) const {
  auto response = TRY(exchange("GET", key, std::nullopt));
  if (!success(response.status)) return std::unexpected(storage_refused(response.status));
  auto body = TRY(read_limited(std::move(response), kReadLimit));
  return Bytes(body.begin(), body.end());
}

ProviderResult<void> S3Store::put(std::string_view key, std::span<const std::uint8_t> bytes) const {
  auto response = TRY(exchange("PUT", key, std::string(bytes.begin(), bytes.end())));
  if (!success(response.status)) return std::unexpected(storage_refused(response.status));
  return {};
}

ProviderResult<void> S3Store::remove(std::string_view key) const {
  auto response = TRY(exchange("DELETE", key, std::nullopt));
  // An object already gone counts as removed, so a removal can be repeated.
  if (!success(response.status) && response.status != 404) return std::unexpected(storage_refused(response.status));
  return {};
}

// Follows the continuation tokens until a page is not truncated: 2500 keys with a page size of
// 1000 take three requests if the service fills its pages. A failure on any page drops the keys
// gathered so far, so the caller never takes part of a listing for the whole.
ProviderResult<std::vector<std::string>> S3Store::list(std::string_view prefix, std::size_t page_size) const {
  std::vector<std::string> keys;
  std::string token;
  do {
    std::vector<std::pair<std::string, std::string>> query{
        {"list-type", "2"}, {"max-keys", std::to_string(page_size)}, {"prefix", std::string(prefix)}};
    if (!token.empty()) query.emplace_back("continuation-token", token);
    auto response = TRY(exchange("GET", "", std::nullopt, query));
    if (!success(response.status)) return std::unexpected(storage_refused(response.status));
    auto body = TRY(read_limited(std::move(response), kReadLimit));
    auto page = ListReader().read(body);
    // An answer that is no listing may be a passing fault of the service: worth another try.
    if (!page)
      return std::unexpected(
          ProviderError{"O armazenamento recusou a chamada.", std::nullopt, ProviderErrorKind::Unavailable});
    for (std::string& key : page->keys) {
      if (!key.starts_with(prefix)) continue;  // not asked for; never touched
      // One key that check_key rejects fails the whole listing, and so stops remove_prefix before
      // its first deletion.
      TRY_VOID(check_key(key));
      keys.push_back(std::move(key));
    }
    // An empty token ends the loop. A truncated page always has one, since the reader refuses it
    // otherwise; a token on a page that is not truncated is dropped.
    token = page->truncated ? std::move(page->next_token) : std::string();
  } while (!token.empty());
  return keys;
}

ProviderResult<void> S3Store::remove_prefix(std::string_view prefix, std::size_t page_size) const {
  // The whole listing first: deleting while paging could move keys across the pages.
  const auto keys = TRY(list(prefix, page_size));
  // Stops at the first failure, and keys removed by then stay removed. Calling again lists and
  // deletes what is left; an empty listing succeeds without deleting anything.
  for (const std::string& key : keys) TRY_VOID(remove(key));
  return {};
}

}  // namespace providers::storage
