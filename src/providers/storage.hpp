// Audio object storage: one object per uploaded chunk, in a local directory or an S3-compatible
// bucket. The bytes are opaque here (the caller seals them); the store keeps no state between
// calls and never retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "outbound/http.hpp"
#include "outbound/provider_error.hpp"
#include "providers/outbound_names.hpp"

namespace providers::storage {

// What this module uses of the outbound floor besides what every provider does
// (outbound_names.hpp), by its own names.
using outbound::HttpResponse;
using outbound::TransportError;
using outbound::TransportErrorKind;

using Bytes = std::vector<std::uint8_t>;

// The largest S3 answer body read by a get (above the largest sealed chunk).
inline constexpr std::size_t kReadLimit = 2'001'024;
// Validity of a presigned request.
inline constexpr std::chrono::seconds kPresignValidity{60};
// Time-out of one S3 exchange.
inline constexpr std::chrono::milliseconds kS3Timeout{20000};
// Keys asked for per page of a bucket listing (the most S3 gives in one answer).
inline constexpr std::size_t kListPageSize = 1000;

// Accepts 1 to 300 bytes of ASCII letters, digits, "-", ".", "_" and "/" whose "/"-separated
// segments are neither empty, "." nor "..". Otherwise "Chave de objeto recusada." with 400.
ProviderResult<void> check_key(std::string_view key);

// A key prefix names a "directory" of objects: a key that passes check_key followed by "/", such as
// "audio/{owner}/{meeting}/". Otherwise the error of check_key.
ProviderResult<void> check_prefix(std::string_view prefix);

// A directory of objects: the object with key K is the file root/K.
class LocalStore {
 public:
  // Makes what `fd` holds reach the disk, as fsync does (0, or -1 with errno): the content of a
  // file written, or the entries of a directory (`path`) that a put changed. fsync itself unless
  // a test hands in its own, to see which calls a put makes and when.
  using Sync = std::function<int(int fd, const std::filesystem::path& path)>;

  explicit LocalStore(std::filesystem::path root, Sync sync = {}) : root_(std::move(root)), sync_(std::move(sync)) {}
  const std::filesystem::path& root() const { return root_; }

  // Failures are of the unavailable kind, with a text that names the disk ("Não foi possível
  // gravar no disco.", …) unless the process or the system had no descriptor or memory to spare
  // ("O servidor não conseguiu salvar agora.", …) or the disk had no room ("O disco do servidor
  // está cheio.", marked no_room).
  //
  // Requires: the key passed check_key (so for the three operations below).
  // The whole file; missing: "O arquivo não existe mais." with 404.
  ProviderResult<Bytes> get(std::string_view key) const;
  // Writes a temporary file beside the object (its extension replaced by "partial") and renames
  // it over the object, so readers see the old content or the whole new one. A temporary file
  // whose writing failed is removed at once. Done only once the object survives a power cut: the
  // file synced before the rename, the object's directory after it, and each directory the put
  // made synced in its parent as it is made.
  ProviderResult<void> put(std::string_view key, std::span<const std::uint8_t> bytes) const;
  // Removes the file; a missing one counts as removed. Emptied directories stay.
  ProviderResult<void> remove(std::string_view key) const;
  // Requires: the prefix passed check_prefix. Removes every file under the prefix's directory,
  // temporary files included, then the emptied directories and the prefix's own. Symbolic links
  // inside are removed, never followed. A missing directory counts as removed.
  ProviderResult<void> remove_prefix(std::string_view prefix) const;
  // Removes the temporary files ("*.partial") anywhere under the root whose last change is older
  // than `cutoff`; gives how many went. A put keeps its temporary file changing until the
  // rename, so a file that old was left by a write that never finished.
  ProviderResult<std::size_t> sweep_partials(std::chrono::system_clock::time_point cutoff) const;

 private:
  // Syncs the descriptor through sync_, or fsync without one.
  int sync(int fd, const std::filesystem::path& path) const;
  // Syncs the entries of the directory: 0, or the errno of what failed.
  int sync_directory(const std::filesystem::path& dir) const;
  // Makes the directories missing above an object, from the top, each synced in its parent.
  ProviderResult<void> make_directories(const std::filesystem::path& dir) const;

  std::filesystem::path root_;
  Sync sync_;
};

// The bucket of TALLYROOM_S3_ENDPOINT and TALLYROOM_S3_BUCKET, with its region and keys.
struct S3Settings {
  std::string endpoint;
  std::string bucket;
  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
};

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
};

// The URL with AWS Signature Version 4 query authentication ("s3" service, only the host header
// signed, unsigned payload) for one request of `method` valid `expires` from `at`. Nothing when
// the URL is not an absolute http(s) URL with a host and without query or fragment.
// `query` adds parameters (names and values as they are, not yet encoded) to the signed query.
std::optional<std::string> presign(std::string_view method, std::string_view url, const Credentials& credentials,
                                   std::string_view region, std::chrono::system_clock::time_point at,
                                   std::chrono::seconds expires,
                                   std::span<const std::pair<std::string, std::string>> query = {});

// A path-style S3-compatible bucket reached through presigned requests on the shared client.
class S3Store {
 public:
  // Endpoint not an absolute URL: "TALLYROOM_S3_ENDPOINT inválido."; no host, scheme other than
  // http or https, or no usable bucket URL: "Bucket S3 inválido." (both permanent).
  static ProviderResult<S3Store> create(const S3Settings& settings, HttpClient client);

  // The bucket's URL, ending in "/"; an object's URL is this plus its key.
  const std::string& base_url() const { return base_url_; }

  // Requires: the key passed check_key. Blocks for at most the S3 time-out.
  ProviderResult<Bytes> get(std::string_view key) const;
  ProviderResult<void> put(std::string_view key, std::span<const std::uint8_t> bytes) const;
  ProviderResult<void> remove(std::string_view key) const;
  // Requires: the prefix passed check_prefix. Every key under the prefix, through ListObjectsV2
  // pages of at most `page_size` keys, in the bucket's order. A listed key under the prefix that
  // check_key refuses fails the listing with that error (not retried); an answer that is no
  // listing fails it with "O armazenamento recusou a chamada." of the unavailable kind (retried).
  ProviderResult<std::vector<std::string>> list(std::string_view prefix, std::size_t page_size = kListPageSize) const;
  // Lists the prefix, then deletes each key; the first failure ends it.
  ProviderResult<void> remove_prefix(std::string_view prefix, std::size_t page_size = kListPageSize) const;
  // Nothing to do: a bucket takes each object whole.
  ProviderResult<std::size_t> sweep_partials(std::chrono::system_clock::time_point) const { return 0; }

 private:
  S3Store(std::string base_url, std::string bucket, std::string region, Credentials credentials, HttpClient client)
      : base_url_(std::move(base_url)),
        bucket_(std::move(bucket)),
        region_(std::move(region)),
        credentials_(std::move(credentials)),
        client_(std::move(client)) {}

  ProviderResult<HttpResponse> exchange(std::string_view method, std::string_view key, std::optional<std::string> body,
                                        std::span<const std::pair<std::string, std::string>> query = {}) const;

  std::string base_url_;
  std::string bucket_;
  std::string region_;
  Credentials credentials_;
  HttpClient client_;
};

// The store chosen at start-up: a local directory or an S3-compatible bucket. Read-only after
// start-up and shared by every request handler and the worker. Each operation checks the key
// first and does nothing else when it is refused.
class Storage {
 public:
  Storage(LocalStore store) : store_(std::move(store)) {}
  Storage(S3Store store) : store_(std::move(store)) {}

  // The object's whole content.
  ProviderResult<Bytes> get(std::string_view key) const;
  // Stores the content under the key, replacing any earlier content.
  ProviderResult<void> put(std::string_view key, std::span<const std::uint8_t> bytes) const;
  // Removes the object; an object already missing counts as removed.
  ProviderResult<void> remove(std::string_view key) const;
  // Removes every object whose key starts with the prefix (a key and "/", see check_prefix),
  // whether or not a row names it. Checks the prefix first and does nothing else when refused.
  ProviderResult<void> remove_prefix(std::string_view prefix) const;
  // Removes temporary files of writes that never finished, last changed before `cutoff`; gives
  // how many went (always none for a bucket).
  ProviderResult<std::size_t> sweep_partials(std::chrono::system_clock::time_point cutoff) const;

 private:
  std::variant<LocalStore, S3Store> store_;
};

}  // namespace providers::storage
