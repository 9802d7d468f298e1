// Removing every object under a key prefix, locally and in a bucket, and sweeping the temporary
// files that unfinished local writes leave behind.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "providers/storage.hpp"
#include "support/stub_server.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using outbound::ProviderErrorKind;
using providers::storage::Bytes;
using providers::storage::LocalStore;
using providers::storage::S3Store;
using providers::storage::Storage;
using teststub::StubServer;

// Shared by the local and the bucket tests. The final slash matters: it keeps meeting-2x and
// meeting-2.bin, which begin with the same characters, outside the prefix.
constexpr const char* kPrefix = "audio/owner-1/meeting-2/";

// Built on first use and then shared by the stores in the bucket tests.
const outbound::HttpClient& client() {
  static const outbound::HttpClient c = outbound::http_client();
  return c;
}

// The stream is a temporary, so the file is closed before this returns and a modification time set
// afterwards is not disturbed by a late flush.
void write(const fs::path& p, std::string_view content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// Every path under `root`, relative and sorted; directories end in "/".
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // By default this iterator does not descend into symbolic links to directories, so such a link
  // is listed without its contents.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // is_directory looks through a link at its target, hence the second check.
    if (it->is_directory() && !it->is_symlink()) rel += "/";
    out.push_back(rel);
  }
  // Directory iteration has no promised order, and the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CheckPrefix, AKeyFollowedByASlash) {
  for (const char* ok : {"audio/", "audio/owner-1/meeting-2/", "a/b.c/"})
    EXPECT_TRUE(providers::storage::check_prefix(ok)) << ok;
  // Between them these lack the final slash, start with one, hold an empty, "." or ".." segment,
  // or use a character outside the accepted set. The percent-encoded dots are refused as written,
  // without being decoded first.
  for (const char* refused : {"", "/", "audio", "audio/owner-1", "audio//", "/audio/", "audio/../", "../", "audio/./",
                              "audio/x y/", "audio/%2e%2e/"}) {
    auto r = providers::storage::check_prefix(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().message, "Chave de objeto recusada.");
    // The refusal carries the status of a bad request although no request is made.
    EXPECT_EQ(r.error().status, 400);
  }
}

// ---- Local directory ---------------------------------------------------------------------

TEST(LocalRemovePrefix, EverythingUnderTheMeetingGoesAndNothingElse) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "objects";
  const fs::path meeting = root / kPrefix;
  write(meeting / "capture-3/0000-aaaaaaaa.bin");
  write(meeting / "capture-3/0001-bbbbbbbb.partial");  // a write that never finished
  write(meeting / "capture-3/0002-cccccccc.bin");      // an object that no row names
  write(meeting / "capture-4/deeper/still/x.bin");
  fs::create_directories(meeting / "capture-5");
  // A symbolic link inside is removed, never followed.
  write(dir.path() / "elsewhere/keep.bin");
  fs::create_directory_symlink(dir.path() / "elsewhere", meeting / "capture-3/link");
  // Neighbours: another meeting, one whose id starts the same, and the owner's own level.
  write(root / "audio/owner-1/meeting-3/capture-1/0000-dddddddd.bin");
  write(root / "audio/owner-1/meeting-2x/capture-1/0000-eeeeeeee.bin");
  write(root / "audio/owner-1/meeting-2.bin");

  // The store is given the root, and the prefix is resolved below it; nothing else tells it which
  // meeting is meant.
  Storage store(LocalStore{root});
  auto removed = store.remove_prefix(kPrefix);
  ASSERT_TRUE(removed) << removed.error().message;

  // The meeting's own directory is gone too, along with the empty capture-5, but the owner's
  // directory above it stays. The order is plain byte order, so "meeting-2.bin" comes before
  // "meeting-2x/".
  EXPECT_EQ(tree(root), (std::vector<std::string>{
                            "audio/",
                            "audio/owner-1/",
                            "audio/owner-1/meeting-2.bin",
                            "audio/owner-1/meeting-2x/",
                            "audio/owner-1/meeting-2x/capture-1/",
                            "audio/owner-1/meeting-2x/capture-1/0000-eeeeeeee.bin",
                            "audio/owner-1/meeting-3/",
                            "audio/owner-1/meeting-3/capture-1/",
                            "audio/owner-1/meeting-3/capture-1/0000-dddddddd.bin",
                        }));
  // The link went with the meeting, but the file behind it must survive.
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere/keep.bin"));

  // Removal can be repeated: a second run after a completed one succeeds, and so does a run on a
  // root that was never created.
  EXPECT_TRUE(store.remove_prefix(kPrefix)) << "nothing left under the prefix counts as removed";
  EXPECT_TRUE(Storage(LocalStore{dir.path() / "never-made"}).remove_prefix(kPrefix));
}

TEST(LocalRemovePrefix, RefusedPrefixesAndDiskFailures) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "objects";
  write(root / "audio/x.bin");
  write(dir.path() / "outside.bin");
  Storage store(LocalStore{root});
  // The first and last lack the final slash, and the middle two would climb out of the directory
  // they start in.
  for (const char* prefix : {"audio/..", "audio/../", "../", "audio"}) {
    auto r = store.remove_prefix(prefix);
    ASSERT_FALSE(r) << prefix;
    EXPECT_EQ(r.error().message, "Chave de objeto recusada.");
  }
  // A refusal has to come before any deletion, so the files inside and outside the root are both
  // still there.
  EXPECT_TRUE(fs::exists(root / "audio/x.bin"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside.bin"));

  // A file where a directory of the prefix should be, and a prefix that is a symbolic link:
  // neither can be looked into, so neither counts as emptied.
  write(root / "audio/owner-1");
  fs::create_directories(dir.path() / "target/capture");
  fs::create_directories(root / "audio/owner-2");
  fs::create_directory_symlink(dir.path() / "target", root / "audio/owner-2/meeting-2");
  for (const char* prefix : {"audio/owner-1/meeting-2/", "audio/owner-2/meeting-2/"}) {
    auto r = store.remove_prefix(prefix);
    ASSERT_FALSE(r) << prefix;
    EXPECT_EQ(r.error().message, "Não foi possível apagar do disco.");
    // Disk trouble has its own kind and message, so a caller can tell it from a prefix that was
    // refused.
    EXPECT_EQ(r.error().kind, ProviderErrorKind::Unavailable);
  }
  // Had the link been followed, this directory would have been emptied away.
  EXPECT_TRUE(fs::exists(dir.path() / "target/capture"));
}

// Works for times after the epoch only, since the remainder below must not be negative. The
// assertion leaves just this helper, not the test that called it.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Access and modification time get the same value, split into whole seconds and remaining
  // nanoseconds: 1.5 seconds becomes 1 and 500,000,000.
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  // The no-follow flag stamps a symbolic link itself instead of the file it points to, which the
  // sweep test depends on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(SweepPartials, OnlyTemporaryFilesOlderThanTheCutoff) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "objects";
  // A fixed moment instead of the real clock, so the ages around the cutoff are exact on every
  // run.
  const auto now = std::chrono::system_clock::time_point(std::chrono::sys_days{std::chrono::year{2025} / 3 / 4});
  const auto cutoff = now - 1h;
  // The age is counted back from the fixed moment, and the cutoff lies one hour before it. A file
  // goes only if it is strictly older: 1h + 1ms is removed, exactly 1h stays. The name must also
  // end in ".partial", so "0006-ffffffff.partial.bin" stays whatever its age.
  struct Case {
    std::string path;
    std::chrono::system_clock::duration age;
    bool stays;
  };
  const Case cases[] = {
      {"audio/o/m/c/0001-aaaaaaaa.partial", 2h, false},
      {"audio/o/m/c/0002-bbbbbbbb.partial", 1min, true},
      {"audio/o/m/c/0003-cccccccc.partial", 1h + 1ms, false},
      {"audio/o/m/c/0004-dddddddd.partial", 1h, true},  // exactly at the cutoff
      {"audio/o/m/c/0005-eeeeeeee.bin", 2h, true},
      {"audio/o/m2/noext.partial", 30h, false},
      {"x.partial", 2h, false},
      {"audio/o/m/c/0006-ffffffff.partial.bin", 2h, true},
  };
  for (const auto& c : cases) {
    write(root / c.path);
    // Must come after the write, which sets the modification time to the present.
    set_mtime(root / c.path, now - c.age);
  }
  // A symbolic link named like a temporary file is not one; a directory behind a link is not
  // looked into.
  write(dir.path() / "elsewhere/old.partial");
  set_mtime(dir.path() / "elsewhere/old.partial", now - 5h);
  fs::create_symlink(dir.path() / "elsewhere/old.partial", root / "audio/link.partial");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "audio/linked");
  // Ages the link itself, so that it is kept for being a link and not for being recent.
  set_mtime(root / "audio/link.partial", now - 5h);

  Storage store(LocalStore{root});
  auto swept = store.sweep_partials(cutoff);
  ASSERT_TRUE(swept) << swept.error().message;
  // Four rows are marked as not staying: 0001, 0003, noext and x.partial. The old file behind the
  // directory link would make it five if the sweep went through links.
  EXPECT_EQ(*swept, 4u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root / c.path), c.stays) << c.path;
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere/old.partial"));
  EXPECT_TRUE(fs::is_symlink(root / "audio/link.partial"));
  EXPECT_TRUE(fs::is_directory(root / "audio/o/m/c")) << "directories stay";

  // A root that does not exist counts as zero files swept. The 99 stands in for an error, so a
  // failure cannot pass as zero.
  EXPECT_EQ(Storage(LocalStore{dir.path() / "never-made"}).sweep_partials(cutoff).value_or(99), 0u);
}

// ---- Bucket ------------------------------------------------------------------------------

std::map<std::string, std::string> query_of(const std::string& query) {
  // Values are left percent-encoded, so the tests can check the encoding itself. "a=1&b" gives a →
  // "1" and b → an empty value; if a name repeats, the later value replaces the earlier.
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < query.size()) {
    std::size_t amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    std::size_t eq = pair.find('=');
    // Splits at the first equals sign only, so one inside the value is kept.
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Builds one listing reply. Passing a token marks the page as truncated and adds the token;
// passing none makes it the last page. An empty token still marks it truncated, which the failure
// table uses. Keys go in unescaped, so they must not hold XML special characters.
std::string page(const std::vector<std::string>& keys, std::optional<std::string> next = std::nullopt) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>b</Name>"
      "<Prefix>audio/owner-1/meeting-2/</Prefix><KeyCount>" +
      std::to_string(keys.size()) + "</KeyCount><MaxKeys>2</MaxKeys><IsTruncated>" + (next ? "true" : "false") +
      "</IsTruncated>";
  for (const auto& k : keys)
    xml += "<Contents><Key>" + k + "</Key><Size>3</Size><StorageClass>STANDARD</StorageClass></Contents>";
  if (next) xml += "<NextContinuationToken>" + *next + "</NextContinuationToken>";
  return xml + "</ListBucketResult>";
}

// The address is given with a slash at the end, yet the requests are expected at "/b/", with no
// doubled slash.
S3Store s3_at(const StubServer& stub) {
  auto store = S3Store::create({stub.url("/"), "b", "us-east-1", "AKIDTEST", "secret-test"}, client());
  EXPECT_TRUE(store) << store.error().message;
  return std::move(*store);
}

TEST(S3RemovePrefix, ListsEveryPageThenDeletesEachKey) {
  StubServer stub;
  const std::string a = std::string(kPrefix) + "c/0000-aaaaaaaa.bin";
  const std::string b = std::string(kPrefix) + "c/0001-bbbbbbbb.bin";
  const std::string c = std::string(kPrefix) + "orphan.bin";
  // The token holds a slash, a plus and an equals sign, all of which change when encoded properly
  // in a query.
  stub.push({.status = 200, .body = page({a, b}, "1/aB+c=")});
  // A key outside the prefix that a careless service lists is never touched.
  stub.push({.status = 200, .body = page({c, "audio/owner-1/meeting-3/x.bin"})});
  // Answers the deletions once the two queued pages are used up.
  stub.set_fallback({.status = 204});
  auto removed = s3_at(stub).remove_prefix(kPrefix, 2);
  ASSERT_TRUE(removed) << removed.error().safe_message();

  auto seen = stub.requests();
  // Two listings and three deletions. A fourth deletion would mean that the key of meeting-3 had
  // been touched.
  ASSERT_EQ(seen.size(), 5u);
  // Both pages are fetched before the first deletion, so the bucket does not change while it is
  // being listed.
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].path(), "/b/");
    auto q = query_of(seen[i].query());
    EXPECT_EQ(q["list-type"], "2");
    EXPECT_EQ(q["max-keys"], "2");
    EXPECT_EQ(q["prefix"], "audio%2Fowner-1%2Fmeeting-2%2F");
    EXPECT_EQ(q["X-Amz-Expires"], "60");
    // A SHA-256 signature written in hexadecimal has 64 digits.
    EXPECT_EQ(q["X-Amz-Signature"].size(), 64u);
    // Three listing parameters and the six of a presigned request make nine; the second page adds
    // the continuation token.
    EXPECT_EQ(q.size(), i == 0 ? 9u : 10u) << seen[i].query();
  }
  EXPECT_EQ(query_of(seen[0].query()).count("continuation-token"), 0u);
  EXPECT_EQ(query_of(seen[1].query())["continuation-token"], "1%2FaB%2Bc%3D");
  for (std::size_t i = 2; i < 5; ++i) EXPECT_EQ(seen[i].method, "DELETE");
  // Deletions follow the order of the listing, across the page boundary.
  EXPECT_EQ(seen[2].path(), "/b/" + a);
  EXPECT_EQ(seen[3].path(), "/b/" + b);
  EXPECT_EQ(seen[4].path(), "/b/" + c);
}

TEST(S3RemovePrefix, FailuresOfTheListingOrADeletion) {
  // Answers are served in turn, one for each request. The status is set when the store refused the
  // call or the key was refused, and is empty when a 200 carried a body that cannot be used as a
  // listing.
  struct Case {
    const char* name;
    std::vector<teststub::Answer> answers;
    const char* message;
    std::optional<std::uint16_t> status;
    ProviderErrorKind kind;
  };
  const std::string key = std::string(kPrefix) + "c/0000-aaaaaaaa.bin";
  // In the second row the first page already names a key, yet only the two listings are sent: an
  // incomplete listing deletes nothing. The refused key "../../x" does begin with the prefix as
  // text, so comparing prefixes alone would let it through.
  const Case cases[] = {
      {"listing refused", {{.status = 503}}, "O armazenamento recusou a chamada.", 503, ProviderErrorKind::HttpStatus},
      {"second page refused",
       {{.status = 200, .body = page({key}, "t")}, {.status = 500}},
       "O armazenamento recusou a chamada.",
       500,
       ProviderErrorKind::HttpStatus},
      {"not a listing",
       {{.status = 200, .body = "<Error><Code>x</Code></Error>"}},
       "O armazenamento recusou a chamada.",
       std::nullopt,
       ProviderErrorKind::Unavailable},
      {"cut short",
       {{.status = 200, .body = page({key}).substr(0, 120)}},
       "O armazenamento recusou a chamada.",
       std::nullopt,
       ProviderErrorKind::Unavailable},
      {"truncated without a token",
       {{.status = 200, .body = page({key}, "")}},
       "O armazenamento recusou a chamada.",
       std::nullopt,
       ProviderErrorKind::Unavailable},
      {"entities are not expanded",
       {{.status = 200,
         .body = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"audio/owner-1/meeting-2/x\">]>"
                 "<ListBucketResult><Contents><Key>&e;</Key></Contents></ListBucketResult>"}},
       "O armazenamento recusou a chamada.",
       std::nullopt,
       ProviderErrorKind::Unavailable},
      {"a listed key the store refuses",
       {{.status = 200, .body = page({std::string(kPrefix) + "../../x"})}},
       "Chave de objeto recusada.",
       400,
       ProviderErrorKind::HttpStatus},
      {"a deletion refused",
       {{.status = 200, .body = page({key})}, {.status = 503}},
       "O armazenamento recusou a chamada.",
       503,
       ProviderErrorKind::HttpStatus},
  };
  for (const auto& c : cases) {
    StubServer stub;
    for (const auto& a : c.answers) stub.push(a);
    auto r = s3_at(stub).remove_prefix(kPrefix);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(r.error().status, c.status) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    // Equal counts also show that a failed request is not sent again.
    EXPECT_EQ(stub.count(), c.answers.size()) << c.name << ": nothing more after the failure";
  }
}

TEST(S3RemovePrefix, PagesThroughAnS3CompatibleServer) {
  testsupport::TempDir dir;
  testsupport::S3rver server(dir.path(), "tallyroom-audio");
  ASSERT_EQ(server.error(), "");
  auto s3 = S3Store::create({server.endpoint(), "tallyroom-audio", "us-east-1", "S3RVER", "S3RVER"}, client());
  ASSERT_TRUE(s3) << s3.error().message;
  const Bytes content{1, 2, 3};
  std::vector<std::string> inside;
  // The directories alternate between c-0 and c-1, so the keys are written in a different order
  // from the one they sort in.
  for (int i = 0; i < 5; ++i)
    inside.push_back(std::string(kPrefix) + "c-" + std::to_string(i % 2) + "/000" + std::to_string(i) +
                     "-aaaaaaaa.bin");
  // Near misses: an id that starts the same, the prefix without its final slash, and a sibling
  // meeting.
  const std::vector<std::string> outside{"audio/owner-1/meeting-2x/c/0000-aaaaaaaa.bin", "audio/owner-1/meeting-2",
                                         "audio/owner-1/meeting-3/c/0000-aaaaaaaa.bin"};
  for (const auto& key : inside) ASSERT_TRUE(s3->put(key, content)) << key;
  for (const auto& key : outside) ASSERT_TRUE(s3->put(key, content)) << key;

  // Five keys at two a page need 2 + 2 + 1, so the continuation token is used twice against a
  // server that makes its own tokens.
  auto listed = s3->list(kPrefix, 2);
  ASSERT_TRUE(listed) << listed.error().safe_message();
  auto sorted = inside;
  // S3 listings come back in key order: c-0 with 0000, 0002 and 0004, then c-1 with 0001 and 0003.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(*listed, sorted) << "three pages of at most two keys";

  auto removed = s3->remove_prefix(kPrefix, 2);
  ASSERT_TRUE(removed) << removed.error().safe_message();
  EXPECT_EQ(s3->list(kPrefix, 2).value_or(std::vector<std::string>{"failed"}), std::vector<std::string>{});
  // Lists one level higher to see what is left in the bucket, with a page large enough to hold it
  // all.
  auto rest = s3->list("audio/", 1000);
  ASSERT_TRUE(rest);
  auto kept = outside;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(*rest, kept);
}

}  // namespace
