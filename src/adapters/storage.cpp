#include "adapters/storage.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <ctime>
#include <fmt/format.h>

#include "domain/percent.hpp"
#include "domain/text.hpp"

namespace adapters::storage {

namespace {

constexpr std::size_t kMaxKeyBytes = 300;

ProviderError refused_key() { return {"Chave de objeto recusada.", 400, ProviderErrorKind::HttpStatus}; }
ProviderError unavailable(const char* message) { return {message, std::nullopt, ProviderErrorKind::Unavailable}; }
ProviderError permanent(const char* message) { return {message, std::nullopt, ProviderErrorKind::Permanent}; }
ProviderError storage_refused(std::uint16_t status) {
  return {"O armazenamento recusou a chamada.", status, ProviderErrorKind::HttpStatus};
}

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ---- Local files -------------------------------------------------------------------------

// The final path with its extension replaced by "partial": the extension is what follows the
// name's last dot, unless that dot is its first character; a name without one gets ".partial".
std::filesystem::path partial_path(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  name = (dot == std::string::npos || dot == 0) ? name + ".partial" : name.substr(0, dot + 1) + "partial";
  return path.parent_path() / name;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// ---- Signature Version 4 -----------------------------------------------------------------

std::string hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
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

std::optional<Mac> hmac_sha256(std::string_view key, std::string_view data) {
  Mac out{};
  std::size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), out.size(), &len) ||
      len != out.size())
    return std::nullopt;
  return out;
}

std::string_view view(const Mac& m) { return {reinterpret_cast<const char*>(m.data()), m.size()}; }

std::optional<std::string> presign_url(std::string_view method, std::string_view url, const Credentials& credentials,
                                       std::string_view region, std::chrono::system_clock::time_point at,
                                       std::chrono::seconds expires) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->has_query() || !parsed->has_authority() || parsed->encoded_host().empty())
    return std::nullopt;
  std::string scheme = lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;

  // The Host header as the client sends it: the port only when it is not the scheme's default.
  std::string host(parsed->encoded_host());
  std::string_view port = parsed->port();
  if (!port.empty() && !((scheme == "http" && port == "80") || (scheme == "https" && port == "443")))
    host += fmt::format(":{}", port);

  std::string path = parsed->path();
  std::string canonical_uri = path.empty() ? "/" : domain::percent::uri_encode(path, "/");

  std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  if (!gmtime_r(&seconds, &tm)) return std::nullopt;
  char stamp[17];
  char date[9];
  if (std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm) != 16 || std::strftime(date, sizeof date, "%Y%m%d", &tm) != 8)
    return std::nullopt;

  std::string scope = fmt::format("{}/{}/s3/aws4_request", date, region);
  std::string query = fmt::format(
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential={}&X-Amz-Date={}&X-Amz-Expires={}&X-Amz-SignedHeaders=host",
      domain::percent::uri_encode(credentials.access_key_id + "/" + scope), stamp, expires.count());
  std::string canonical_request =
      fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", method, canonical_uri, query, host);
  auto request_hash = sha256_hex(canonical_request);
  if (!request_hash) return std::nullopt;
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", stamp, scope, *request_hash);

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

ProviderResult<void> check_key(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) return std::unexpected(refused_key());
  for (char c : key) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_' || c == '/';
    if (!allowed) return std::unexpected(refused_key());
  }
  std::size_t start = 0;
  while (true) {
    std::size_t slash = key.find('/', start);
    std::string_view segment = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return std::unexpected(refused_key());
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// ---- LocalStore --------------------------------------------------------------------------

ProviderResult<Bytes> LocalStore::get(std::string_view key) const {
  std::filesystem::path path = root_ / std::string(key);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT)
      return std::unexpected(ProviderError{"O arquivo não existe mais.", 404, ProviderErrorKind::HttpStatus});
    return std::unexpected(unavailable("Não foi possível ler do disco."));
  }
  Bytes out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::array<std::uint8_t, 65536> buffer;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(unavailable("Não foi possível ler do disco."));
    }
    if (n == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  }
  ::close(fd);
  return out;
}

ProviderResult<void> LocalStore::put(std::string_view key, std::span<const std::uint8_t> bytes) const {
  std::filesystem::path path = root_ / std::string(key);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(unavailable("Disco indisponível."));

  // Readers only ever see a whole object: the bytes go to the temporary file first, reach the
  // disk, and the rename then replaces the object in one step.
  std::filesystem::path temporary = partial_path(path);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(unavailable("Não foi possível gravar no disco."));
  bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
  if (::close(fd) != 0) written = false;
  if (!written) return std::unexpected(unavailable("Não foi possível gravar no disco."));
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return std::unexpected(unavailable("Não foi possível gravar no disco."));
  return {};
}

ProviderResult<void> LocalStore::remove(std::string_view key) const {
  std::filesystem::path path = root_ / std::string(key);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(unavailable("Não foi possível apagar do disco."));
  return {};
}

// ---- S3Store -----------------------------------------------------------------------------

std::optional<std::string> presign(std::string_view method, std::string_view url, const Credentials& credentials,
                                   std::string_view region, std::chrono::system_clock::time_point at,
                                   std::chrono::seconds expires) {
  try {
    return presign_url(method, url, credentials, region, at, expires);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ProviderResult<S3Store> S3Store::create(const S3Settings& settings, HttpClient client) {
  try {
    auto endpoint = boost::urls::parse_uri(settings.endpoint);
    if (!endpoint) return std::unexpected(permanent("TALLYROOM_S3_ENDPOINT inválido."));
    std::string scheme = lower(endpoint->scheme());
    if ((scheme != "http" && scheme != "https") || !endpoint->has_authority() || endpoint->encoded_host().empty() ||
        settings.bucket.empty())
      return std::unexpected(permanent("Bucket S3 inválido."));
    // Path style: the bucket name and "/" resolved against the endpoint.
    const std::string relative = settings.bucket + "/";
    auto reference = boost::urls::parse_relative_ref(relative);
    if (!reference) return std::unexpected(permanent("Bucket S3 inválido."));
    boost::urls::url base;
    if (!boost::urls::resolve(*endpoint, *reference, base) || base.has_query() || base.has_fragment() ||
        !base.encoded_path().ends_with('/'))
      return std::unexpected(permanent("Bucket S3 inválido."));
    // The host is signed as the client sends it; lower case leaves no room for a difference.
    base.normalize_scheme();
    base.normalize_authority();
    std::string region = settings.region.empty() ? std::string("auto") : settings.region;
    return S3Store(std::string(base.buffer()), settings.bucket, std::move(region),
                   Credentials{settings.access_key_id, settings.secret_access_key}, std::move(client));
  } catch (const std::exception&) {
    return std::unexpected(permanent("Bucket S3 inválido."));
  }
}

ProviderResult<HttpResponse> S3Store::exchange(std::string_view method, std::string_view key,
                                               std::optional<std::string> body) const {
  // Signed with the system's own clock: the signature must hold for the service, whatever clock
  // the application runs on.
  auto url = presign(method, base_url_ + std::string(key), credentials_, region_, std::chrono::system_clock::now(),
                     kPresignValidity);
  if (!url) return std::unexpected(normalize_http(TransportError{TransportErrorKind::Other, std::nullopt, "presign"}));
  HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(*url);
  if (body) request.headers.emplace_back("content-type", "application/octet-stream");
  request.body = std::move(body);
  request.timeout = kS3Timeout;
  request.read_limit = kReadLimit;
  auto response = client_.send(request);
  if (!response) return std::unexpected(normalize_http(response.error()));
  return std::move(*response);
}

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
  if (!success(response.status) && response.status != 404) return std::unexpected(storage_refused(response.status));
  return {};
}

// ---- Storage -----------------------------------------------------------------------------

ProviderResult<Bytes> Storage::get(std::string_view key) const {
  TRY_VOID(check_key(key));
  return std::visit([&](const auto& store) { return store.get(key); }, store_);
}

ProviderResult<void> Storage::put(std::string_view key, std::span<const std::uint8_t> bytes) const {
  TRY_VOID(check_key(key));
  return std::visit([&](const auto& store) { return store.put(key, bytes); }, store_);
}

ProviderResult<void> Storage::remove(std::string_view key) const {
  TRY_VOID(check_key(key));
  return std::visit([&](const auto& store) { return store.remove(key); }, store_);
}

}  // namespace adapters::storage
