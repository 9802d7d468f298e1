// Audio object storage: the key checks, a local directory, the signing of S3 requests and a bucket
// behind a scripted stub and s3rver.
//
// Covers src/providers/storage.cpp, src/providers/storage_local.cpp and src/providers/storage_s3.cpp.
#include "providers/storage.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "support/stub_server.hpp"
#include "support/support.hpp"

namespace {

using namespace std::chrono_literals;
using outbound::ProviderErrorKind;
using providers::storage::Bytes;
using providers::storage::LocalStore;
using providers::storage::S3Settings;
using providers::storage::S3Store;
using providers::storage::Storage;
using teststub::StubServer;

constexpr const char* kKey = "audio/owner-1/meeting-2/capture-3/0003-1a2b3c4d.bin";

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

const outbound::HttpClient& client() {
  static const outbound::HttpClient c = outbound::http_client();
  return c;
}

S3Settings settings(std::string endpoint, std::string bucket = "tallyroom") {
  return S3Settings{std::move(endpoint), std::move(bucket), "us-east-1", "AKIDTEST", "secret-test"};
}

S3Store s3_at(const StubServer& stub) {
  auto store = S3Store::create(settings(stub.url("/")), client());
  EXPECT_TRUE(store) << store.error().message;
  return std::move(*store);
}

// ---- Keys and media types ------------------------------------------------------------------

TEST(CheckKey, AcceptsOnlyPlainRelativeKeysOfSafeCharacters) {
  const std::string longest = "audio/" + std::string(294, 'a');
  ASSERT_EQ(longest.size(), 300u);
  for (std::string key : {std::string(kKey), longest, std::string("a"), std::string("audio/.x"),
                          std::string("audio/x..bin"), std::string("A-Z_a.z/0-9/..."), std::string("x.partial")})
    EXPECT_TRUE(providers::storage::check_key(key)) << key;

  const std::string refused[] = {
      longest + "a",
      "",
      "audio//x.bin",
      "/audio/x.bin",
      "audio/x/",
      "audio/./x.bin",
      "audio/../x.bin",
      ".",
      "..",
      "/",
      "audio/x y",
      "audio\\x.bin",
      "audio/%2e%2e/x",
      "audio/a+b",
      "audio/a:b",
      "áudio/x.bin",
      "audio/x~1",
      std::string("a\0b", 3),
      "audio/x.bin\n",
  };
  for (const auto& key : refused) {
    auto r = providers::storage::check_key(key);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().message, "Chave de objeto recusada.");
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().kind, ProviderErrorKind::HttpStatus);
  }
}

// ---- Local directory ---------------------------------------------------------------------

TEST(LocalStore, PutGetReplaceAndRemove) {
  testsupport::TempDir dir;
  Storage store(LocalStore(dir.path() / "objects"));
  const Bytes first = bytes(std::string("\0sealed\xff", 8));

  ASSERT_TRUE(store.put(kKey, first)) << "the directories are created on demand";
  EXPECT_EQ(testsupport::read_file(dir.path() / "objects" / kKey), std::string("\0sealed\xff", 8));
  EXPECT_EQ(store.get(kKey).value_or(Bytes{}), first);

  ASSERT_TRUE(store.put(kKey, bytes("second")));
  EXPECT_EQ(store.get(kKey).value_or(Bytes{}), bytes("second"));
  ASSERT_TRUE(store.put(kKey, Bytes{}));
  EXPECT_EQ(store.get(kKey).value_or(bytes("x")), Bytes{});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "objects/audio/owner-1/meeting-2/capture-3/0003-1a2b3c4d.partial"));

  ASSERT_TRUE(store.remove(kKey));
  auto missing = store.get(kKey);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "O arquivo não existe mais.");
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().kind, ProviderErrorKind::HttpStatus);
  EXPECT_TRUE(store.remove(kKey)) << "a missing object counts as removed";
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "objects/audio/owner-1/meeting-2/capture-3"))
      << "emptied directories stay";
}

TEST(LocalStore, AFailedWriteLeavesTheOldObjectWhole) {
  // The temporary file is made to fail on write (a link to a full device): this both proves its
  // name and shows that the object readers see never holds part of the new content. The failure
  // is the full disk's, said as such, and the temporary file goes at once.
  struct Case {
    std::string key;
    std::string temporary;
  };
  const Case cases[] = {
      {kKey, "audio/owner-1/meeting-2/capture-3/0003-1a2b3c4d.partial"},
      {"audio/.x", "audio/.x.partial"},
      {"audio/x..bin", "audio/x..partial"},
      {"audio/noext", "audio/noext.partial"},
      {"audio/a.b.c", "audio/a.b.partial"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    LocalStore local(dir.path());
    Storage store(local);
    ASSERT_TRUE(store.put(c.key, bytes("old content")));
    std::filesystem::create_symlink("/dev/full", dir.path() / c.temporary);
    auto r = store.put(c.key, Bytes(100000, 0x42));
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message, "O disco do servidor está cheio.");
    EXPECT_EQ(r.error().local, outbound::ProviderError::Local::NoRoom);
    EXPECT_EQ(r.error().kind, ProviderErrorKind::Unavailable);
    EXPECT_EQ(r.error().status, std::nullopt);
    EXPECT_EQ(store.get(c.key).value_or(Bytes{}), bytes("old content")) << c.key;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / c.temporary))) << c.key;
  }
}

// What a put makes reach the disk, in order: each directory it makes, in its parent, as it makes
// them from the top; the temporary file; and, once the object has its name, the object's
// directory. A put into directories that exist syncs the last two alone. The put is not done
// before the last: the caller writes the object's row next, and a power cut must not leave the
// row without its object. A sync that fails fails the put.
TEST(LocalStore, APutIsDoneOnlyOnceTheObjectAndTheDirectoriesItMadeReachedTheDisk) {
  namespace fs = std::filesystem;
  testsupport::TempDir dir;
  const fs::path object = dir.path() / "objects" / kKey;
  std::string putting;
  std::vector<std::string> synced;  // each path synced; "(named)" once the object holds what is put
  int failing_errno = 0;            // the error of each directory's sync, when not 0
  LocalStore local(dir.path() / "objects", [&](int fd, const fs::path& path) {
    const bool named = fs::exists(object) && testsupport::read_file(object) == putting;
    synced.push_back(fs::relative(path, dir.path()).string() + (named ? " (named)" : ""));
    if (failing_errno != 0 && fs::is_directory(path)) {
      errno = failing_errno;
      return -1;
    }
    return ::fsync(fd);
  });
  const std::string capture = "objects/audio/owner-1/meeting-2/capture-3";
  const struct {
    const char* name;
    std::string content;
    std::vector<std::string> synced;
  } cases[] = {
      {"into a new directory tree",
       "first",
       {".", "objects", "objects/audio", "objects/audio/owner-1", "objects/audio/owner-1/meeting-2",
        capture + "/0003-1a2b3c4d.partial", capture + " (named)"}},
      {"over the object, its directories there", "second", {capture + "/0003-1a2b3c4d.partial", capture + " (named)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putting = c.content;
    synced.clear();
    ASSERT_TRUE(local.put(kKey, bytes(c.content)));
    EXPECT_EQ(synced, c.synced);
  }

  failing_errno = EIO;
  putting = "third";
  auto failed = local.put(kKey, bytes("third"));
  ASSERT_FALSE(failed) << "a put whose directory did not reach the disk is not done";
  EXPECT_EQ(failed.error().message, "Não foi possível gravar no disco.");
  EXPECT_EQ(failed.error().kind, ProviderErrorKind::Unavailable);
  failing_errno = ENOSPC;
  auto full = local.put("audio/owner-1/meeting-9/c/0000-1a2b3c4d.bin", bytes("x"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().local, outbound::ProviderError::Local::NoRoom) << "a new directory's entry with no room";
}

TEST(LocalStore, DiskFailures) {
  testsupport::TempDir dir;
  Storage store(LocalStore(dir.path()));

  // A file where a directory of the key should be.
  std::ofstream(dir.path() / "audio") << "in the way";
  auto no_parent = store.put("audio/x/0001-aaaaaaaa.bin", bytes("a"));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message, "Disco indisponível.");
  EXPECT_EQ(no_parent.error().kind, ProviderErrorKind::Unavailable);

  // A non-empty directory where the object should be: the rename fails, the temporary stays.
  std::filesystem::create_directories(dir.path() / "b/0001-aaaaaaaa.bin/inside");
  auto no_rename = store.put("b/0001-aaaaaaaa.bin", bytes("a"));
  ASSERT_FALSE(no_rename);
  EXPECT_EQ(no_rename.error().message, "Não foi possível gravar no disco.");
  EXPECT_EQ(no_rename.error().kind, ProviderErrorKind::Unavailable);
  EXPECT_EQ(testsupport::read_file(dir.path() / "b/0001-aaaaaaaa.partial"), "a");

  auto unreadable = store.get("b/0001-aaaaaaaa.bin");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "Não foi possível ler do disco.");
  EXPECT_EQ(unreadable.error().kind, ProviderErrorKind::Unavailable);
  EXPECT_EQ(unreadable.error().status, std::nullopt);

  auto unremovable = store.remove("b/0001-aaaaaaaa.bin");
  ASSERT_FALSE(unremovable);
  EXPECT_EQ(unremovable.error().message, "Não foi possível apagar do disco.");
  EXPECT_EQ(unremovable.error().kind, ProviderErrorKind::Unavailable);
}

// The process has no descriptor to spare (its limit lowered to the descriptors it holds): that
// is no disk failure, and the texts say the server could not do it now; the next try, with a
// descriptor free again, succeeds.
TEST(LocalStore, OutOfDescriptorsIsNotTheDisk) {
  testsupport::TempDir dir;
  Storage store(LocalStore(dir.path()));
  ASSERT_TRUE(store.put("a/0001-aaaaaaaa.bin", bytes("a")));

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit full = before;
  full.rlim_cur = static_cast<rlim_t>(lowest_free);  // every descriptor below it is taken
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &full), 0);
  auto put = store.put("a/0002-bbbbbbbb.bin", bytes("b"));
  auto get = store.get("a/0001-aaaaaaaa.bin");
  auto removed = store.remove_prefix("a/");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  const struct {
    const char* name;
    const outbound::ProviderResult<void>& result;
    const char* text;
  } cases[] = {
      {"put", put, "O servidor não conseguiu salvar agora."},
      {"remove_prefix", removed, "O servidor não conseguiu apagar agora."},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error().message, c.text) << c.name;
    EXPECT_EQ(c.result.error().kind, ProviderErrorKind::Unavailable) << c.name;
  }
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message, "O servidor não conseguiu ler agora.");
  EXPECT_EQ(get.error().kind, ProviderErrorKind::Unavailable);

  EXPECT_TRUE(store.put("a/0002-bbbbbbbb.bin", bytes("b")));
}

TEST(Storage, ARefusedKeyTouchesNothing) {
  testsupport::TempDir dir;
  Storage local(LocalStore(dir.path() / "objects"));
  StubServer stub;
  Storage s3(s3_at(stub));
  for (const Storage* store : {&local, &s3}) {
    for (const char* key : {"audio/../../escape.bin", "/etc/passwd", "audio/x y.bin"}) {
      auto put = store->put(key, bytes("a"));
      auto get = store->get(key);
      auto removed = store->remove(key);
      for (const auto* e :
           {put ? nullptr : &put.error(), get ? nullptr : &get.error(), removed ? nullptr : &removed.error()}) {
        ASSERT_NE(e, nullptr) << key;
        EXPECT_EQ(e->message, "Chave de objeto recusada.");
        EXPECT_EQ(e->status, 400);
      }
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "objects"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.bin"));
  EXPECT_EQ(stub.count(), 0u);
}

// ---- Presigning ----------------------------------------------------------------------------

std::chrono::system_clock::time_point at_utc(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d));
}

// The example keys of the S3 documentation.
const providers::storage::Credentials kExampleCredentials{"AKIAIOSFODNN7EXAMPLE",
                                                          "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

TEST(Presign, KnownAnswerOfTheS3Documentation) {
  auto url = providers::storage::presign("GET", "https://examplebucket.s3.amazonaws.com/test.txt", kExampleCredentials,
                                         "us-east-1", at_utc(2013, 5, 24), std::chrono::seconds(86400));
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://examplebucket.s3.amazonaws.com/test.txt"
            "?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(Presign, SignsTheHostAsTheClientSendsIt) {
  auto signature = [&](std::string_view url) {
    auto signed_url =
        providers::storage::presign("GET", url, kExampleCredentials, "us-east-1", at_utc(2013, 5, 24), 60s);
    EXPECT_TRUE(signed_url) << url;
    return signed_url ? signed_url->substr(signed_url->rfind('=') + 1) : std::string();
  };
  // The default port is not part of the Host header; any other port is.
  EXPECT_EQ(signature("https://s3.example.com:443/b/k"), signature("https://s3.example.com/b/k"));
  EXPECT_EQ(signature("http://s3.example.com:80/b/k"), signature("http://s3.example.com/b/k"));
  EXPECT_NE(signature("https://s3.example.com:9000/b/k"), signature("https://s3.example.com/b/k"));
  // The path is signed in its canonical encoding, however it was written.
  EXPECT_EQ(signature("https://s3.example.com/b/%7Ek"), signature("https://s3.example.com/b/~k"));
  for (const char* bad : {"not a url", "ftp://s3.example.com/b/k", "https://s3.example.com/b/k?x=1", "https:/b/k"})
    EXPECT_FALSE(providers::storage::presign("GET", bad, kExampleCredentials, "us-east-1", at_utc(2013, 5, 24), 60s))
        << bad;
}

// ---- S3 bucket -----------------------------------------------------------------------------

TEST(S3Store, BucketUrlIsTheEndpointResolvedAgainstTheBucket) {
  struct Case {
    std::string endpoint;
    std::string bucket;
    std::string base;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000", "audio", "http://127.0.0.1:9000/audio/"},
      {"https://s3.example.com/", "audio", "https://s3.example.com/audio/"},
      {"https://s3.example.com/prefix", "audio", "https://s3.example.com/audio/"},
      {"https://s3.example.com/prefix/", "audio", "https://s3.example.com/prefix/audio/"},
      {"https://s3.example.com/a/b?x=1#f", "audio", "https://s3.example.com/a/audio/"},
      {"HTTPS://S3.Example.COM:8443", "Audio.Bucket_1", "https://s3.example.com:8443/Audio.Bucket_1/"},
      {"https://10.0.0.1.s3.example.com/prefix/", "audio", "https://10.0.0.1.s3.example.com/prefix/audio/"},
  };
  for (const auto& c : cases) {
    auto store = S3Store::create(settings(c.endpoint, c.bucket), client());
    ASSERT_TRUE(store) << c.endpoint << ": " << store.error().message;
    EXPECT_EQ(store->base_url(), c.base) << c.endpoint;
  }
}

TEST(S3Store, CreateRefusesUnusableEndpointsAndBuckets) {
  struct Case {
    std::string endpoint;
    std::string bucket;
    const char* message;
  };
  const Case cases[] = {
      {"not a url", "audio", "TALLYROOM_S3_ENDPOINT inválido."},
      {"", "audio", "TALLYROOM_S3_ENDPOINT inválido."},
      {"https://s3.example.com/%zz", "audio", "TALLYROOM_S3_ENDPOINT inválido."},
      {"ftp://s3.example.com/", "audio", "Bucket S3 inválido."},
      {"mailto:someone@example.com", "audio", "Bucket S3 inválido."},
      {"https:/no-host", "audio", "Bucket S3 inválido."},
      {"https://s3.example.com", "", "Bucket S3 inválido."},
      {"https://s3.example.com", "a?b", "Bucket S3 inválido."},
      {"https://s3.example.com", "a#b", "Bucket S3 inválido."},
      {"https://s3.example.com", "a b", "Bucket S3 inválido."},
      {"https://s3.example.com", "http://elsewhere", "Bucket S3 inválido."},
      {"https://s3.example.com", "//elsewhere.example/audio", "Bucket S3 inválido."},
      {"https://10.0.0.1:9000.s3.example.com/", "audio", "TALLYROOM_S3_ENDPOINT inválido."},
  };
  for (const auto& c : cases) {
    auto store = S3Store::create(settings(c.endpoint, c.bucket), client());
    ASSERT_FALSE(store) << c.endpoint << " " << c.bucket;
    EXPECT_EQ(store.error().message, c.message) << c.endpoint << " " << c.bucket;
    EXPECT_EQ(store.error().kind, ProviderErrorKind::Permanent);
    EXPECT_EQ(store.error().status, std::nullopt);
  }
}

std::map<std::string, std::string> query_of(const std::string& query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    std::size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

TEST(S3Store, SendsPresignedPathStyleRequests) {
  StubServer stub;
  stub.push({.status = 200});
  stub.push({.status = 200, .body = std::string("\0stored", 7)});
  stub.push({.status = 204});
  Storage store(s3_at(stub));

  ASSERT_TRUE(store.put(kKey, bytes(std::string("\0stored", 7))));
  auto got = store.get(kKey);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, bytes(std::string("\0stored", 7)));
  ASSERT_TRUE(store.remove(kKey));

  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 3u);
  const char* methods[] = {"PUT", "GET", "DELETE"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].method, methods[i]);
    EXPECT_EQ(seen[i].path(), std::string("/tallyroom/") + kKey);
    auto q = query_of(seen[i].query());
    EXPECT_EQ(q.size(), 6u) << seen[i].query();
    EXPECT_EQ(q["X-Amz-Algorithm"], "AWS4-HMAC-SHA256");
    EXPECT_TRUE(q["X-Amz-Credential"].starts_with("AKIDTEST%2F")) << q["X-Amz-Credential"];
    EXPECT_TRUE(q["X-Amz-Credential"].ends_with("%2Fus-east-1%2Fs3%2Faws4_request")) << q["X-Amz-Credential"];
    EXPECT_EQ(q["X-Amz-Date"].size(), 16u);
    EXPECT_EQ(q["X-Amz-Expires"], "60");
    EXPECT_EQ(q["X-Amz-SignedHeaders"], "host");
    EXPECT_EQ(q["X-Amz-Signature"].size(), 64u);
    EXPECT_EQ(seen[i].header("host"), "127.0.0.1:" + std::to_string(stub.port()));
  }
  EXPECT_EQ(seen[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(seen[0].body, std::string("\0stored", 7));
  EXPECT_EQ(seen[1].body, "");
}

TEST(S3Store, EachOperationJudgesTheStatus) {
  enum class Op { Get, Put, Remove };
  struct Case {
    Op op;
    int status;
    bool ok;
  };
  const Case cases[] = {
      {Op::Get, 200, true},     {Op::Get, 206, true},     {Op::Get, 304, false},    {Op::Get, 302, false},
      {Op::Get, 404, false},    {Op::Get, 403, false},    {Op::Get, 429, false},    {Op::Get, 500, false},
      {Op::Put, 200, true},     {Op::Put, 204, true},     {Op::Put, 301, false},    {Op::Put, 400, false},
      {Op::Put, 503, false},    {Op::Remove, 204, true},  {Op::Remove, 200, true},  {Op::Remove, 404, true},
      {Op::Remove, 403, false}, {Op::Remove, 410, false}, {Op::Remove, 500, false},
  };
  StubServer stub;
  Storage store(s3_at(stub));
  for (const auto& c : cases) {
    stub.push({.status = c.status, .headers = {{"Location", "/elsewhere"}}, .body = "<Error/>"});
    outbound::ProviderResult<void> r;
    if (c.op == Op::Get) {
      auto got = store.get(kKey);
      r = got ? outbound::ProviderResult<void>() : std::unexpected(got.error());
    } else if (c.op == Op::Put) {
      r = store.put(kKey, bytes("x"));
    } else {
      r = store.remove(kKey);
    }
    EXPECT_EQ(r.has_value(), c.ok) << static_cast<int>(c.op) << " " << c.status;
    if (!r) {
      EXPECT_EQ(r.error().message, "O armazenamento recusou a chamada.");
      EXPECT_EQ(r.error().status, c.status);
      EXPECT_EQ(r.error().kind, ProviderErrorKind::HttpStatus);
    }
  }
  EXPECT_EQ(stub.count(), std::size(cases)) << "one request each, no retries";
}

TEST(S3Store, GetReadsAtMostTheLimit) {
  StubServer stub;
  Storage store(s3_at(stub));
  stub.push({.status = 200, .body = std::string(providers::storage::kReadLimit, 's')});
  auto whole = store.get(kKey);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), 2'001'024u);

  for (bool chunked : {false, true}) {
    stub.push({.status = 200, .body = std::string(providers::storage::kReadLimit + 1, 's'), .chunked = chunked});
    auto over = store.get(kKey);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "A resposta do provedor passou do limite.");
    EXPECT_EQ(over.error().kind, ProviderErrorKind::Permanent);
    EXPECT_EQ(over.error().status, std::nullopt);
  }
}

TEST(S3Store, TransportFailuresAreNormalized) {
  auto refused =
      S3Store::create(settings("http://127.0.0.1:" + std::to_string(testsupport::unused_loopback_port())), client());
  ASSERT_TRUE(refused);
  auto r = Storage(std::move(*refused)).put(kKey, bytes("a"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().safe_message(), "O provedor não aceitou a conexão. (HTTP 503)");

  StubServer stub;
  stub.push({.status = 200, .body = std::string(100, 'x'), .cut_after = 10});
  auto cut = Storage(s3_at(stub)).get(kKey);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "O provedor não respondeu.");
  EXPECT_EQ(cut.error().kind, ProviderErrorKind::Permanent);
}

// ---- Round trip through a local S3-compatible server -----------------------------------

TEST(S3Store, RoundTripThroughAnS3CompatibleServer) {
  testsupport::TempDir dir;
  testsupport::S3rver server(dir.path(), "tallyroom-audio");
  ASSERT_EQ(server.error(), "");
  auto s3 = S3Store::create({server.endpoint(), "tallyroom-audio", "us-east-1", "S3RVER", "S3RVER"}, client());
  ASSERT_TRUE(s3) << s3.error().message;
  Storage store(std::move(*s3));

  Bytes sealed(2'000'028);
  for (std::size_t i = 0; i < sealed.size(); ++i) sealed[i] = static_cast<std::uint8_t>(i * 131 + 7);
  auto put = store.put(kKey, sealed);
  ASSERT_TRUE(put) << put.error().safe_message();
  auto got = store.get(kKey);
  ASSERT_TRUE(got) << got.error().safe_message();
  EXPECT_TRUE(*got == sealed);

  ASSERT_TRUE(store.put(kKey, bytes("replaced")));
  EXPECT_EQ(store.get(kKey).value_or(Bytes{}), bytes("replaced"));

  auto removed = store.remove(kKey);
  ASSERT_TRUE(removed) << removed.error().safe_message();
  auto gone = store.get(kKey);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "O armazenamento recusou a chamada.");
  EXPECT_EQ(gone.error().status, 404);
  EXPECT_TRUE(store.remove(kKey)) << "removing a missing object succeeds";

  // An unknown access key is refused by the server: the credentials do travel.
  auto stranger = S3Store::create({server.endpoint(), "tallyroom-audio", "us-east-1", "NOBODY", "S3RVER"}, client());
  ASSERT_TRUE(stranger);
  auto refused = Storage(std::move(*stranger)).get(kKey);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
}

}  // namespace
