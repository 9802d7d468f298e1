// The settings archive downloads (/settings/export.tar): an empty account's, and one read by GNU
// tar and Python's tarfile.
//
// Covers src/routes/settings.cpp and src/workspace/settings.cpp.
#include <cctz/time_zone.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "core/disk.hpp"
#include "domain/time.hpp"
#include "support/fragments.hpp"
#include "support/settings_served.hpp"
#include "support/support.hpp"
#include "support/text.hpp"
#include "ui/settings_page.hpp"
#include "workspace/settings.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::settings_forms::answer;
using testsupport::settings_forms::kJson;
using testsupport::settings_forms::kSaved;
using testsupport::settings_forms::Served;

using testsupport::has;

struct Member {
  std::string path;
  std::string data;
};

// The members of an archive of ours, in order, with every header field checked on the way; the
// archive must end with exactly two zero blocks after the last member.
std::vector<Member> members_of(const std::string& tar, std::int64_t mtime) {
  std::vector<Member> out;
  auto zeros = [](std::size_t n) { return std::string(n, '\0'); };
  auto text_field = [&](const std::string& h, std::size_t at, std::size_t size) {
    std::string f = h.substr(at, size);
    const std::size_t end = f.find('\0');
    EXPECT_EQ(f.substr(end == std::string::npos ? size : end), zeros(end == std::string::npos ? 0 : size - end))
        << "NUL-padded at " << at;
    return f.substr(0, end);
  };
  std::size_t at = 0;
  while (at + 1024 <= tar.size() && tar.substr(at, 512) != zeros(512)) {
    std::string h = tar.substr(at, 512);
    const std::string name = text_field(h, 0, 100);
    const std::string prefix = text_field(h, 345, 155);
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    SCOPED_TRACE(path);
    EXPECT_EQ(h.substr(100, 8), std::string("0000644") + '\0');
    EXPECT_EQ(h.substr(108, 8), std::string("0000000") + '\0');
    EXPECT_EQ(h.substr(116, 8), std::string("0000000") + '\0');
    const std::size_t size = std::stoull(h.substr(124, 11), nullptr, 8);
    EXPECT_EQ(h.substr(124, 12), fmt::format("{:011o}", size) + '\0');
    EXPECT_EQ(h.substr(136, 12), fmt::format("{:011o}", mtime) + '\0');
    const std::string sum = h.substr(148, 8);
    h.replace(148, 8, "        ");
    unsigned expected = 0;
    for (char c : h) expected += static_cast<unsigned char>(c);
    EXPECT_EQ(sum, fmt::format("{:06o}", expected) + '\0' + ' ');
    EXPECT_EQ(h[156], '0');
    EXPECT_EQ(h.substr(157, 100), zeros(100)) << "linkname";
    EXPECT_EQ(h.substr(257, 6), std::string("ustar") + '\0');
    EXPECT_EQ(h.substr(263, 2), "00");
    EXPECT_EQ(h.substr(265, 80), zeros(80)) << "uname, gname, devmajor, devminor";
    EXPECT_EQ(h.substr(500, 12), zeros(12));
    const std::size_t filled = (size + 511) / 512 * 512;
    if (at + 512 + filled > tar.size()) {
      ADD_FAILURE() << "data past the end";
      return out;
    }
    out.push_back({path, tar.substr(at + 512, size)});
    EXPECT_EQ(tar.substr(at + 512 + size, filled - size), zeros(filled - size)) << "fill";
    at += 512 + filled;
  }
  EXPECT_EQ(tar.size(), at + 1024);
  EXPECT_EQ(tar.substr(at), zeros(1024));
  return out;
}

std::string local_date(std::string_view zone, std::chrono::system_clock::time_point at) {
  return cctz::format("%Y-%m-%d", at, domain::time::zone_or_utc(zone).tz());
}

constexpr const char* kFolderName = "Projetos de expansão regional com parceiros estratégicos 260";
constexpr const char* kTitle = "Revisão trimestral dos contratos de fornecimento com parceiros";

struct Extracted {
  std::map<std::string, std::string> by_tar;  // path to text, by GNU tar
  nlohmann::json by_tarfile;                  // [{name, size, mode, mtime, text}] in order, by Python
};

Extracted extract(const fs::path& dir, const std::string& file_name, const std::string& bytes) {
  const fs::path tar = dir / file_name;
  std::ofstream(tar, std::ios::binary) << bytes;
  const fs::path out = dir / ("x-" + file_name);
  fs::create_directories(out);
  Extracted e;
  auto r = testsupport::run_program({"tar", "-xf", tar.string(), "-C", out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& entry : fs::recursive_directory_iterator(out))
    if (entry.is_regular_file())
      e.by_tar[fs::relative(entry.path(), out).string()] = testsupport::read_file(entry.path());
  auto py = testsupport::run_program({"/usr/bin/python3", "-c", R"PY(
import json, sys, tarfile
out = []
with tarfile.open(sys.argv[1], 'r:') as t:
    for m in t.getmembers():
        out.append({'name': m.name, 'size': m.size, 'mode': m.mode, 'mtime': m.mtime, 'file': m.isreg(),
                    'text': t.extractfile(m).read().decode('utf-8')})
print(json.dumps(out))
)PY",
                                      tar.string()});
  EXPECT_EQ(py.status, 0) << py.err;
  e.by_tarfile = nlohmann::json::parse(py.out, nullptr, false);
  return e;
}

TEST(SettingsOverHttp, AnEmptyAccountsArchive) {
  Served s;
  const auto before = std::chrono::system_clock::now();
  auto r = s.get("/settings/export.tar");
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(1024, '\0'));
  const std::string name = r.header("content-disposition").value_or("");
  EXPECT_TRUE(name == "attachment; filename=\"tallyroom-" + local_date("America/Sao_Paulo", before) + ".tar\"" ||
              name == "attachment; filename=\"tallyroom-" + local_date("America/Sao_Paulo", after) + ".tar\"")
      << name;
  EXPECT_EQ(r.header("content-type"), "application/x-tar");
  EXPECT_EQ(r.header("cache-control"), "private, no-store");
  EXPECT_EQ(r.header("content-length"), "1024");

  EXPECT_EQ(s.get("/settings/export.tar?folder=nada").status, 404);
  testsupport::sign_up(s.server, "bia@example.com");
  const std::string foreign = s.db.row(
                                      "SELECT f.id FROM folders f JOIN users u ON u.id = f.owner_id WHERE u.email = "
                                      "'bia@example.com'")
                                  .text(0);
  auto refused = s.get("/settings/export.tar?folder=" + foreign, kJson);
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, R"({"error":"Não encontrado."})");
  EXPECT_EQ(s.get("/settings/export.tar?folder=&folder=").status, 400);
  std::vector<std::string> details;
  auto rows = s.db.c.query(
      "SELECT detail FROM audit_events WHERE owner_id = ?1 AND action = 'note.exported' AND "
      "meeting_id IS NULL ORDER BY rowid",
      {s.owner});
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) details.push_back(row.text(0));
  EXPECT_EQ(details, std::vector<std::string>{"archive"}) << "refused exports write nothing";
}

TEST(SettingsOverHttp, ArchivesReadByGnuTarAndTarfile) {
  Served s;
  ASSERT_EQ(answer(s.post("/settings/folders", {{"name", kFolderName}})), kSaved);
  const std::string folder = s.id_of("folders", kFolderName);
  ASSERT_FALSE(folder.empty());
  // Two notes of one title on one day in São Paulo (the second at 01:00 UTC of the 6th), a third
  // outside the folder with one dated and one undated task.
  std::vector<std::string> in_folder = {testsupport::create_meeting(s.server, s.me, kTitle),
                                        testsupport::create_meeting(s.server, s.me, kTitle)};
  s.db.run("UPDATE meetings SET folder_id = ?1, starts_at = '2026-03-05T13:00:00.000Z' WHERE id = ?2",
           {folder, in_folder[0]});
  s.db.run("UPDATE meetings SET folder_id = ?1, starts_at = '2026-03-06T01:00:00.000Z' WHERE id = ?2",
           {folder, in_folder[1]});
  const std::string loose = testsupport::create_meeting(s.server, s.me, "Planejamento");
  s.db.run("UPDATE meetings SET starts_at = '2026-03-01T12:00:00.000Z' WHERE id = ?1", {loose});
  for (const auto& [body, due] :
       std::vector<std::pair<std::string, db::Value>>{{"Enviar proposta", "2026-03-12"}, {"Sem prazo", db::Value()}})
    s.db.run(
        "INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, due_date, origin, position, "
        "updated_at) SELECT ?1, n.id, n.meeting_id, n.owner_id, ?2, ?3, 'manual', 0, n.updated_at FROM notes n "
        "WHERE n.meeting_id = ?4",
        {"item-" + body, body, due, loose});
  auto markdown = [&](const std::string& id) {
    auto r = s.get("/meetings/" + id + "/export.md");
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  testsupport::TempDir dir;
  const std::string stem = "2026-03-05-revisao-trimestral-dos-contratos-de-fornecimento-com-parceir";

  struct Export {
    std::string query;
    std::string dir;                                           // without the date
    std::vector<std::pair<std::string, std::string>> members;  // path under dir, meeting id ("" for the tasks)
  };
  const std::string folder_dir = "tallyroom-projetos-de-expansao-regional-com-parceiros-estrategicos-260-";
  const std::vector<std::pair<std::string, std::string>> everything = {{"2026-03-01-planejamento.md", loose},
                                                                       {stem + ".md", in_folder[0]},
                                                                       {stem + "-2.md", in_folder[1]},
                                                                       {"tarefas.ics", ""}};
  const Export exports[] = {
      {"", "tallyroom-", everything},
      {"?folder=", "tallyroom-", everything},
      {"?folder=" + folder, folder_dir, {{stem + ".md", in_folder[0]}, {stem + "-2.md", in_folder[1]}}},
  };
  for (const Export& e : exports) {
    SCOPED_TRACE(e.query);
    const auto before = std::chrono::system_clock::now();
    auto r = s.get("/settings/export.tar" + e.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/x-tar");
    EXPECT_EQ(r.header("cache-control"), "private, no-store");
    std::smatch m;
    const std::string disposition = r.header("content-disposition").value_or("");
    ASSERT_TRUE(std::regex_match(disposition, m, std::regex(R"re(attachment; filename="(.*)\.tar")re"))) << disposition;
    const std::string d = m[1].str();
    const std::string date = d.substr(d.size() - 10);
    EXPECT_EQ(d, e.dir + date);
    EXPECT_TRUE(date == local_date("America/Sao_Paulo", before) ||
                date == local_date("America/Sao_Paulo", std::chrono::system_clock::now()));

    // Every header field; the modification time is the export's instant in seconds.
    ASSERT_GE(r.body.size(), 512u);
    const std::int64_t mtime = r.body[0] == '\0' ? 0 : std::stoll(r.body.substr(136, 11), nullptr, 8);
    EXPECT_LE(std::abs(mtime - std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count()), 5);
    const std::vector<Member> members = members_of(r.body, mtime);

    std::vector<std::string> expected_paths;
    for (const auto& [path, id] : e.members) expected_paths.push_back(d + "/" + path);
    std::vector<std::string> paths;
    for (const Member& member : members) paths.push_back(member.path);
    EXPECT_EQ(paths, expected_paths);

    const Extracted x = extract(dir.path(), d + e.query.substr(e.query.empty() ? 0 : 1) + ".tar", r.body);
    ASSERT_EQ(x.by_tar.size(), expected_paths.size()) << "every member distinct";
    ASSERT_TRUE(x.by_tarfile.is_array());
    ASSERT_EQ(x.by_tarfile.size(), expected_paths.size());
    const auto& list = e.members;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string& path = expected_paths[i];
      const std::string text = list[i].second.empty() ? members[i].data : markdown(list[i].second);
      ASSERT_TRUE(x.by_tar.contains(path)) << path;
      EXPECT_EQ(x.by_tar.at(path), text) << path;
      EXPECT_EQ(x.by_tarfile[i]["name"], path);
      EXPECT_EQ(x.by_tarfile[i]["text"], text);
      EXPECT_EQ(x.by_tarfile[i]["mode"], 0644);
      EXPECT_EQ(x.by_tarfile[i]["mtime"], mtime);
      EXPECT_EQ(x.by_tarfile[i]["file"], true);
    }
    if (!list.empty() && list.back().first == "tarefas.ics") {
      const std::string& ics = members.back().data;
      EXPECT_TRUE(has(ics, "Enviar proposta")) << ics;
      EXPECT_FALSE(has(ics, "Sem prazo")) << ics;
    }
  }

  std::vector<std::string> details;
  auto rows = s.db.c.query(
      "SELECT detail FROM audit_events WHERE owner_id = ?1 AND action = 'note.exported' AND "
      "meeting_id IS NULL ORDER BY rowid",
      {s.owner});
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) details.push_back(row.text(0));
  EXPECT_EQ(details, (std::vector<std::string>{"archive", "archive", "archive-folder"}));
}

}  // namespace
