// The folder archive: the tar headers byte for byte, and whole archives extracted by GNU tar and
// by Python's tarfile with every member distinct and equal to the meeting's Markdown download.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "notes/export.hpp"
#include "notes/export_archive.hpp"
#include "support/support.hpp"

using core::Session;

namespace {

namespace fs = std::filesystem;

// A literal that does not parse fails the test but does not stop it: the caller goes on with a
// default Instant. ASSERT cannot be used here because the function returns a value.
domain::time::Instant at(std::string_view rfc3339) {
  auto i = domain::time::parse_rfc3339(rfc3339);
  EXPECT_TRUE(i) << rfc3339;
  return i.value_or(domain::time::Instant{});
}

// Cuts a fixed-width header field by its byte offset. substr throws when the offset lies past the
// end, so the length is asserted before fields are read.
std::string field(const std::string& header, std::size_t offset, std::size_t size) {
  return header.substr(offset, size);
}

// Built by count because a literal holding NUL bytes would end at the first one when turned into a
// std::string.
std::string zeros(std::size_t n) { return std::string(n, '\0'); }

// The header's checksum as tar computes it: every byte, the checksum field read as spaces.
unsigned checksum(std::string header) {
  // The parameter is a copy, so blanking bytes 148 to 155 leaves the caller's header as it was.
  // The sum cannot include its own digits, hence the eight spaces, which add 8 * 32 = 256.
  header.replace(148, 8, "        ");
  unsigned sum = 0;
  // Without the cast, bytes above 127 would count as negative where char is signed, and names with
  // such bytes would get a different sum.
  for (char c : header) sum += static_cast<unsigned char>(c);
  return sum;
}

// Every field of a header of ours, given its name and prefix fields' texts, its size and mtime.
void expect_header(const std::string& header, const std::string& name, const std::string& prefix, std::size_t size,
                   std::int64_t mtime) {
  // ASSERT leaves this helper only, not the calling test. It comes first because the substr and
  // index reads below need the full block.
  ASSERT_EQ(header.size(), 512u);
  // The name must have at most 100 bytes, or the unsigned subtraction wraps round. A name of
  // exactly 100 bytes fills the field and has no closing NUL.
  EXPECT_EQ(field(header, 0, 100), name + zeros(100 - name.size()));
  // Seven octal digits and a NUL make 8 bytes. The std::string wrapper is needed, since adding
  // '\0' to a bare literal would be pointer arithmetic.
  EXPECT_EQ(field(header, 100, 8), std::string("0000644") + '\0');
  EXPECT_EQ(field(header, 108, 8), std::string("0000000") + '\0');
  EXPECT_EQ(field(header, 116, 8), std::string("0000000") + '\0');
  // Eleven octal digits and a NUL, padded with zeros on the left.
  EXPECT_EQ(field(header, 124, 12), fmt::format("{:011o}", size) + '\0');
  EXPECT_EQ(field(header, 136, 12), fmt::format("{:011o}", mtime) + '\0');
  // The checksum is laid out unlike the other numbers: six octal digits, then a NUL, then a space.
  // The expected sum is recomputed from the header under test, so this checks that the header
  // agrees with itself, while the other lines check its contents.
  EXPECT_EQ(field(header, 148, 8), fmt::format("{:06o}", checksum(header)) + '\0' + ' ');
  EXPECT_EQ(header[156], '0');
  EXPECT_EQ(field(header, 157, 100), zeros(100));
  EXPECT_EQ(field(header, 257, 6), std::string("ustar") + '\0');
  EXPECT_EQ(field(header, 263, 2), "00");
  // 32 + 32 + 8 + 8 = 80 bytes, from offset 265 up to the prefix field at 345.
  EXPECT_EQ(field(header, 265, 32 + 32 + 8 + 8), zeros(80)) << "uname, gname, devmajor, devminor";
  // The prefix has the same limit as the name, here 155 bytes, beyond which the subtraction would
  // wrap.
  EXPECT_EQ(field(header, 345, 155), prefix + zeros(155 - prefix.size()));
  EXPECT_EQ(field(header, 500, 12), zeros(12));
}

// Data is filled up to a multiple of 512 bytes: 1000 bytes take two blocks, so with the header the
// entry has 512 + 1024 = 1536 bytes, the last 24 of them fill.
TEST(TarEntry, HeaderDataAndFill) {
  std::string archive;
  const std::string data(1000, 'x');
  exports::tar_entry(archive, "dir/nota.md", data, 1'773'106'200);
  ASSERT_EQ(archive.size(), 1536u);
  expect_header(archive.substr(0, 512), "dir/nota.md", "", 1000, 1'773'106'200);
  // The octal size written out by hand, so the check does not rest on the formatting in
  // expect_header: 1000 = 1*512 + 7*64 + 5*8 + 0, which is 1750.
  EXPECT_EQ(field(archive, 124, 12), std::string("00000001750") + '\0');
  EXPECT_EQ(archive.substr(512, 1000), data);
  EXPECT_EQ(archive.substr(1512), zeros(24));

  // Empty data: the header alone; a negative time is 0.
  archive.clear();
  // The empty data gets no data block, and the time of -5 is expected as zero digits since the
  // octal field has no sign.
  exports::tar_entry(archive, "vazio", "", -5);
  ASSERT_EQ(archive.size(), 512u);
  expect_header(archive, "vazio", "", 0, 0);

  // Exactly one block of data needs no fill.
  archive.clear();
  exports::tar_entry(archive, "bloco", std::string(512, 'b'), 1);
  EXPECT_EQ(archive.size(), 1024u);
}

TEST(TarEntry, MemberNames) {
  // 10 + 60 + 11 = 81 bytes of directory and 11 + 60 + 5 = 76 of file name. Joined by a slash they
  // make 158, too long for the name field, yet each part fits its own field.
  const std::string dir = "tallyroom-" + std::string(60, 'p') + "-2026-03-10";
  const std::string file = "2026-03-05-" + std::string(60, 'r') + "-2.md";
  struct Case {
    std::string path;
    std::string name;
    std::string prefix;
  };
  // The cases sit at the limits. A path of exactly 100 bytes stays whole even with a slash in it,
  // and 101 bytes with a slash are split. Splitting needs a file name of at most 100 bytes and a
  // directory of at most 155, so a 101-byte file name or a 156-byte directory falls back to
  // cutting the path.
  const Case cases[] = {
      {std::string(100, 'a'), std::string(100, 'a'), ""},
      {"d/" + std::string(98, 'a'), "d/" + std::string(98, 'a'), ""},
      // Over 100 bytes: directory in the prefix field, file name in the name field.
      {dir + "/" + file, file, dir},
      {"d/" + std::string(99, 'a'), std::string(99, 'a'), "d"},
      // Parts that cannot be split that way keep the first 100 bytes.
      {std::string(120, 'a'), std::string(100, 'a'), ""},
      {"d/" + std::string(101, 'a'), ("d/" + std::string(101, 'a')).substr(0, 100), ""},
      {std::string(156, 'd') + "/a", (std::string(156, 'd') + "/a").substr(0, 100), ""},
  };
  for (const Case& c : cases) {
    std::string archive;
    exports::tar_entry(archive, c.path, "x", 0);
    expect_header(archive.substr(0, 512), c.name, c.prefix, 1, 0);
  }
}

// ---- whole archives ----

constexpr const char* kFolderName = "Projetos de expansão regional com parceiros estratégicos 260";
// As a file name without accents and with hyphens this would take 62 characters; the names
// expected below keep 60 of them and end in "parceir". The folder name above comes to exactly 60
// and stays whole.
constexpr const char* kTitle = "Revisão trimestral dos contratos de fornecimento com parceiros";

// Shared setup: two users and a fixed clock. The rows of meetings are left to fill(), so a test
// can also start from an account without content. The extracted files and the archives both go
// into the temporary directory.
struct Archive : ::testing::Test, testsupport::AppFixture {
  Session owner{"owner-1", "owner-1@example.com", "Dona", "America/Sao_Paulo", "csrf-1", false, std::nullopt};
  Session other{"owner-2", "owner-2@example.com", "Outro", "UTC", "csrf-2", false, std::nullopt};
  std::string folder_id;
  std::vector<std::string> in_folder;  // oldest first
  std::string loose;
  testsupport::TempDir dir;

  Archive() {
    for (const auto* s : {&owner, &other}) add_user(s->id, s->email, "x");
    // 01:30 UTC on the 11th: still the 10th in São Paulo.
    t.clock->set(at("2026-03-11T01:30:00Z"));
  }

  // Inserts the rows directly, so a test can choose a status such as "deleting" and the creation
  // time is fixed at 10 January 2026. That date names the file of a meeting without a start. An
  // absent session means the owner.
  std::string meeting(const std::string& title, std::optional<std::string> starts_at,
                      std::optional<std::string> folder = std::nullopt, const std::string& status = "review",
                      const Session* s = nullptr) {
    const std::string owner_id = (s ? *s : owner).id;
    std::string id = app::new_id();
    run("INSERT INTO meetings (id, owner_id, folder_id, title, starts_at, timezone, source, status, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'America/Sao_Paulo', 'manual', ?6, ?7, ?7)",
        {id, owner_id, folder, title, starts_at, status, "2026-01-10T12:00:00.000Z"});
    // The note's id is derived from the meeting's, and item() depends on this form to find the
    // note.
    run("INSERT INTO notes (id, meeting_id, owner_id, status, rough_notes, updated_at) VALUES (?1, ?2, ?3, 'draft', "
        "?4, ?5)",
        {"note-" + id, id, owner_id, "Notas de " + title, "2026-01-10T12:00:00.000Z"});
    return id;
  }
  // Owner, note and update time are taken from the meeting's row through the SELECT. An unknown
  // meeting id therefore inserts nothing and raises no error.
  void item(const std::string& meeting_id, const std::string& body, std::optional<std::string> due) {
    run("INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, due_date, origin, position, updated_at) "
        "SELECT ?1, 'note-' || id, id, owner_id, ?2, ?3, 'manual', 0, updated_at FROM meetings WHERE id = ?4",
        {app::new_id(), body, due, meeting_id});
  }
  // Besides what the exports should contain, this adds a meeting being deleted inside the folder
  // and one of another owner. Neither is in the expected lists, so either one turning up breaks
  // the member counts.
  void fill() {
    folder_id = app::new_id();
    run("INSERT INTO folders (id, owner_id, name, created_at) VALUES (?1, ?2, ?3, ?4)",
        {folder_id, owner.id, kFolderName, "2026-01-01T00:00:00.000Z"});
    // Two notes of one title on one local day (the second at 01:00 UTC of the 6th, the 5th in São Paulo).
    in_folder.push_back(meeting(kTitle, "2026-03-05T13:00:00.000Z", folder_id));
    // The order of these two calls matters: index 0 is expected under the plain file name and
    // index 1 under the name ending in "-2".
    in_folder.push_back(meeting(kTitle, "2026-03-06T01:00:00.000Z", folder_id));
    loose = meeting("Planejamento", std::nullopt);  // placed by its creation time, first
    item(loose, "Enviar proposta", "2026-03-12");
    item(loose, "Sem prazo", std::nullopt);
    meeting("Apagando", "2026-03-01T10:00:00.000Z", folder_id, "deleting");
    meeting("Alheia", "2026-03-01T10:00:00.000Z", std::nullopt, "review", &other);
  }
  // The expected text comes from the single-meeting download, not from a literal, so the tests
  // hold the archive to whatever that download gives. A failed download is recorded and yields an
  // empty text.
  std::string markdown_of(const std::string& id) {
    auto file = exports::markdown(app().store(), owner, id);
    EXPECT_TRUE(file);
    return file ? file->text : "";
  }
  fs::path write(const exports::File& archive) {
    const fs::path p = dir.path() / archive.name;
    // Binary mode keeps the bytes as they are. The stream is a temporary that is destroyed at the
    // end of this statement, so the file is closed before another program reads it.
    std::ofstream(p, std::ios::binary) << archive.text;
    return p;
  }
  // What GNU tar extracts: each regular file's path under the directory and its text.
  std::map<std::string, std::string> extracted_by_tar(const fs::path& tar) {
    const fs::path out = dir.path() / ("x-" + tar.filename().string());
    // tar -C needs a directory that already exists.
    fs::create_directories(out);
    auto r = testsupport::run_program({"tar", "-xf", tar.string(), "-C", out.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> files;
    // Keyed by path, so two members with one name would leave a single entry; the callers' size
    // checks catch that.
    for (const auto& e : fs::recursive_directory_iterator(out))
      if (e.is_regular_file()) files[fs::relative(e.path(), out).string()] = testsupport::read_file(e.path());
    return files;
  }
  // What Python's tarfile reads: every member in order with its fields and text.
  nlohmann::json read_by_tarfile(const fs::path& tar) {
    // The mode 'r:' accepts only an uncompressed tar. Unlike extraction to disk, getmembers also
    // lists members that share a name. A member that is not a regular file or text that is not
    // UTF-8 makes the script fail, which shows in the exit status.
    auto r = testsupport::run_program({"/usr/bin/python3", "-c", R"PY(
import json, sys, tarfile
out = []
with tarfile.open(sys.argv[1], 'r:') as t:
    for m in t.getmembers():
        out.append({'name': m.name, 'size': m.size, 'mode': m.mode, 'mtime': m.mtime, 'uid': m.uid, 'gid': m.gid,
                    'file': m.isreg(), 'text': t.extractfile(m).read().decode('utf-8')})
print(json.dumps(out))
)PY",
                                       tar.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    // With exceptions turned off, unreadable output becomes a discarded value instead of a throw,
    // so the callers check the shape first.
    return nlohmann::json::parse(r.out, nullptr, false);
  }
};

TEST_F(Archive, AnEmptyAccountIsTwoZeroBlocks) {
  // Undated tasks alone give no calendar either.
  const std::string m = meeting("Só sem prazo", std::nullopt);
  run("DELETE FROM meetings WHERE id = ?1", {m});
  auto archive = exports::archive_of(app().store(), owner, std::nullopt);
  ASSERT_TRUE(archive);
  // With no meeting to supply a zone, the name still carries the local day of the 10th although
  // the clock is already at the 11th in UTC.
  EXPECT_EQ(archive->name, "tallyroom-2026-03-10.tar");
  // Two 512-byte zero blocks are tar's end marker, here with no member before them.
  EXPECT_EQ(archive->text, zeros(1024));
}

TEST_F(Archive, EverythingExtractedByGnuTarAndTarfile) {
  fill();
  auto archive = exports::archive_of(app().store(), owner, std::nullopt);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->name, "tallyroom-2026-03-10.tar");
  const std::string stem = "2026-03-05-revisao-trimestral-dos-contratos-de-fornecimento-com-parceir";
  const std::string d = "tallyroom-2026-03-10/";
  // The order counts, as the tarfile check compares by index: the undated meeting first by its
  // creation day, then the two of 5 March, the calendar last. The calendar's text is left empty
  // here and checked on its own.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {d + "2026-01-10-planejamento.md", markdown_of(loose)},
      {d + stem + ".md", markdown_of(in_folder[0])},
      {d + stem + "-2.md", markdown_of(in_folder[1])},
      {d + "tarefas.ics", ""},
  };
  const fs::path tar = write(*archive);

  const auto files = extracted_by_tar(tar);
  ASSERT_EQ(files.size(), expected.size());
  // Stops one short of the end to leave out the calendar.
  for (std::size_t i = 0; i + 1 < expected.size(); ++i) {
    ASSERT_TRUE(files.contains(expected[i].first)) << expected[i].first;
    EXPECT_EQ(files.at(expected[i].first), expected[i].second) << expected[i].first;
  }
  const std::string calendar = files.at(d + "tarefas.ics");
  EXPECT_NE(calendar.find("SUMMARY:Tarefa: Enviar proposta\r\n"), std::string::npos) << calendar;
  EXPECT_EQ(calendar.find("Sem prazo"), std::string::npos);

  const auto members = read_by_tarfile(tar);
  ASSERT_TRUE(members.is_array()) << members;
  ASSERT_EQ(members.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(members[i]["name"], expected[i].first);
    EXPECT_EQ(members[i]["mode"], 0644);
    // The members carry the moment of the export, 2026-03-11T01:30:00Z as Unix seconds, not the
    // meetings' own times.
    EXPECT_EQ(members[i]["mtime"], 1'773'192'600);
    EXPECT_EQ(members[i]["uid"], 0);
    EXPECT_EQ(members[i]["file"], true);
    // The calendar has no expected text of its own, so both readers are compared with each other
    // for it.
    EXPECT_EQ(members[i]["text"], i + 1 < expected.size() ? expected[i].second : calendar);
  }
}

TEST_F(Archive, AFolderWithLongPathsExtractedWithEveryMemberDistinct) {
  fill();
  auto archive = exports::archive_of(app().store(), owner, folder_id);
  ASSERT_TRUE(archive);
  const std::string d = "tallyroom-projetos-de-expansao-regional-com-parceiros-estrategicos-260-2026-03-10";
  EXPECT_EQ(archive->name, d + ".tar");
  const std::string stem = "2026-03-05-revisao-trimestral-dos-contratos-de-fornecimento-com-parceir";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {d + "/" + stem + ".md", markdown_of(in_folder[0])},
      {d + "/" + stem + "-2.md", markdown_of(in_folder[1])},
  };
  // Makes sure the names are long enough to need the prefix field; with a shorter path this test
  // would prove nothing about the split.
  ASSERT_GT(expected[0].first.size(), 100u);

  // Headers: the directory in the prefix field, the file name in the name field.
  const std::string& bytes = archive->text;
  expect_header(bytes.substr(0, 512), stem + ".md", d, expected[0].second.size(), 1'773'192'600);
  // Rounds the text up to whole blocks: a text of 700 bytes gives (700 + 511) / 512 = 2 blocks, so
  // the second header would start at 512 + 1024 = 1536.
  const std::size_t second = 512 + (expected[0].second.size() + 511) / 512 * 512;
  expect_header(bytes.substr(second, 512), stem + "-2.md", d, expected[1].second.size(), 1'773'192'600);
  const std::size_t end = second + 512 + (expected[1].second.size() + 511) / 512 * 512;
  // The archive ends right after the two zero blocks, without padding to a larger record size.
  ASSERT_EQ(bytes.size(), end + 1024);
  EXPECT_EQ(bytes.substr(end), zeros(1024));
  // The gap between the end of the first text and the second header must be zeros; its length is 0
  // when the text fills its last block.
  EXPECT_EQ(bytes.substr(512 + expected[0].second.size(), second - 512 - expected[0].second.size()),
            zeros(second - 512 - expected[0].second.size()));

  const fs::path tar = write(*archive);
  const auto files = extracted_by_tar(tar);
  ASSERT_EQ(files.size(), 2u) << "no calendar in a folder export";
  for (const auto& [path, text] : expected) {
    ASSERT_TRUE(files.contains(path)) << path;
    EXPECT_EQ(files.at(path), text);
  }
  const auto members = read_by_tarfile(tar);
  ASSERT_EQ(members.size(), 2u) << members;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(members[i]["name"], expected[i].first);
    EXPECT_EQ(members[i]["text"], expected[i].second);
  }
}

TEST_F(Archive, OnlyTheOwnersFolders) {
  const std::string foreign = app::new_id();
  run("INSERT INTO folders (id, owner_id, name, created_at) VALUES (?1, ?2, 'Alheia', ?3)",
      {foreign, other.id, "2026-01-01T00:00:00.000Z"});
  // A folder of another owner gives the same kind of error as an id that does not exist.
  for (const std::string& id : {foreign, std::string("nada"), std::string("")}) {
    auto archive = exports::archive_of(app().store(), owner, id);
    ASSERT_FALSE(archive) << id;
    EXPECT_EQ(archive.error().kind(), base::ErrorKind::NotFound);
  }
  // An archived folder of the owner is exported like the others.
  const std::string archived = app::new_id();
  run("INSERT INTO folders (id, owner_id, name, created_at, archived_at) VALUES (?1, ?2, 'Velha', ?3, ?3)",
      {archived, owner.id, "2026-01-01T00:00:00.000Z"});
  auto archive = exports::archive_of(app().store(), owner, archived);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->name, "tallyroom-velha-2026-03-10.tar");
  // The folder has no meetings, so the export succeeds with the end marker alone.
  EXPECT_EQ(archive->text, zeros(1024));
}

}  // namespace
