// The search benchmark's program (bench/search.sh runs it).
//
//   search_bench fill DIR      a database in DIR with one user and 10,000 meetings, each with
//                              notes, sections, action items, attendees and a sealed transcript,
//                              and the search index rows the app writes (compared with
//                              search::reindex's on a sample)
//   search_bench run DIR N Q   N timed calls of search::search for the query Q (one warm-up
//                              call first); prints the medians of wall and processor time in
//                              microseconds, then writes to
//                              DIR/query.sql the same two statements with the values in place,
//                              for the sqlite3 shell
//   search_bench index DIR     the index's own costs on that database, in milliseconds: the
//                              check of every start (search::mend_index on a sound index) and
//                              FTS5's own part of it, the cleanup after a run of deletions
//                              (search::rewrite_index), the former cleanup after each deletion
//                              (one row removed, then FTS5 'optimize'), what FTS5's check costs
//                              on a structure record naming one segment 200 times, and the
//                              start after three damages (that record, an unreadable record,
//                              two data pages overwritten); leaves the index made again
//
// Configuration comes from the environment like the server's (TALLYROOM_DATA_DIR = DIR).
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "core/auth.hpp"
#include "core/config.hpp"
#include "domain/index_structure.hpp"
#include "domain/text.hpp"
#include "notes/transcription.hpp"
#include "runtime/context.hpp"
#include "search/search.hpp"
#include "store/db.hpp"
#include "top/boot.hpp"

using app::App;
using runtime::Context;

namespace {

using domain::index_structure::varint;

constexpr int kMeetings = 10'000;
constexpr int kSegments = 20;
constexpr std::string_view kEmail = "busca@example.com";

// Words of ordinary meeting notes; texts are drawn from them at random.
const std::vector<std::string> kWords = {
    "orçamento", "contrato",  "cliente",    "prazo",      "entrega",     "reunião",      "equipe",     "projeto",
    "produto",   "vendas",    "marketing",  "financeiro", "jurídico",    "proposta",     "revisão",    "lançamento",
    "campanha",  "relatório", "indicador",  "meta",       "trimestre",   "fornecedor",   "compra",     "estoque",
    "logística", "suporte",   "chamado",    "incidente",  "servidor",    "migração",     "banco",      "dados",
    "segurança", "acesso",    "senha",      "auditoria",  "contratação", "vaga",         "entrevista", "treinamento",
    "feedback",  "plano",     "estratégia", "risco",      "decisão",     "aprovação",    "pagamento",  "fatura",
    "nota",      "imposto",   "parceria",   "evento",     "viagem",      "agenda",       "calendário", "cronograma",
    "sprint",    "backlog",   "design",     "protótipo",  "teste",       "qualidade",    "métrica",    "custo",
    "receita",   "margem",    "preço",      "desconto",   "renovação",   "cancelamento", "churn",      "onboarding",
    "documento", "política",  "processo",   "fluxo",      "integração",  "api",          "aplicativo", "site",
    "conteúdo",  "blog",      "vídeo",      "podcast",    "imprensa",    "diretoria",    "conselho",   "investidor",
    "rodada",    "valuation", "expansão",   "escritório", "mudança",     "contrato",     "benefício",  "salário",
};
const std::vector<std::string> kNames = {"Ana Souza",   "Bruno Lima",   "Carla Dias",  "Diego Alves",
                                         "Elisa Rocha", "Fábio Nunes",  "Gabi Torres", "Hugo Martins",
                                         "Íris Costa",  "João Pereira", "Lia Gomes",   "Marcos Ribeiro"};

// A made-up project name per meeting ("tavira"): 400 of them, so that a name and a common word
// match a few dozen meetings, like a real search.
std::string project_name(int i) {
  static const char* const kSyllables[] = {"ta", "vi", "ra", "lo", "me", "su", "no", "ca", "de", "pi",
                                           "ru", "ba", "fe", "go", "li", "mo", "ne", "sa", "tu", "zo"};
  return std::string(kSyllables[i % 20]) + kSyllables[(i / 20) % 20] + kSyllables[(i * 7 + 3) % 20];
}

std::string words(std::mt19937& rng, int count) {
  std::uniform_int_distribution<std::size_t> pick(0, kWords.size() - 1);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += i % 12 == 0 ? ". " : " ";
    out += kWords[pick(rng)];
  }
  return out;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "search_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T must(base::Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().detail()));
  return std::move(*r);
}
void must(base::Result<void> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().detail()));
}

std::shared_ptr<App> open_app() {
  auto config = must(core::Config::from_env(), "configuration");
  static Context* context = new Context(Context::With::NoRuntime);  // as long as the program
  return must(boot::build(*context, std::move(config)), "start-up");
}

// Steps a prepared insert once with these values.
void insert(db::Statement& s, std::initializer_list<db::Value> values, const char* what) {
  must(s.bind(values), what);
  must(s.step(), what);
}

void fill(App& app) {
  std::mt19937 rng(19);
  const std::string now = app.now_stamp();
  auto conn = app.conn();
  db::Connection& c = *conn;
  must(c.execute_batch("BEGIN"), "begin");
  const std::string user = app::new_id();
  must(c.execute("INSERT INTO users (id, email, display_name, password_hash, timezone, created_at) "
                 "VALUES (?1, ?2, 'Busca', 'x', 'America/Sao_Paulo', ?3)",
                 {user, kEmail, now}),
       "user");
  auto meeting = must(c.prepare("INSERT INTO meetings (id, owner_id, title, agenda, starts_at, ends_at, timezone, "
                                "source, status, consent_confirmed_at, created_at, updated_at) VALUES "
                                "(?1, ?2, ?3, ?4, ?5, ?6, 'America/Sao_Paulo', 'manual', 'published', ?7, ?7, ?7)"),
                      "prepare");
  auto note = must(c.prepare("INSERT INTO notes (id, meeting_id, owner_id, rough_notes, status, generated_at, "
                             "published_at, revision, updated_at) VALUES (?1, ?2, ?3, ?4, 'published', ?5, ?5, 3, ?5)"),
                   "prepare");
  auto section = must(c.prepare("INSERT INTO note_sections (id, note_id, meeting_id, owner_id, kind, heading, body, "
                                "position, origin, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'edited', ?9)"),
                      "prepare");
  auto action = must(c.prepare("INSERT INTO action_items (id, note_id, meeting_id, owner_id, body, origin, position, "
                               "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'edited', ?6, ?7)"),
                     "prepare");
  auto attendee = must(c.prepare("INSERT INTO attendees (id, meeting_id, owner_id, name, source, consent_confirmed_at, "
                                 "created_at) VALUES (?1, ?2, ?3, ?4, 'manual', ?5, ?5)"),
                       "prepare");
  auto capture = must(c.prepare("INSERT INTO captures (id, meeting_id, owner_id, state, consent_at, started_at, "
                                "stopped_at) VALUES (?1, ?2, ?3, 'stopped', ?4, ?4, ?4)"),
                      "prepare");
  auto chunk =
      must(c.prepare("INSERT INTO audio_chunks (id, capture_id, meeting_id, owner_id, seq, offset_ms, "
                     "object_key, byte_len, sha256, content_type, uploaded_at, transcribed_at, "
                     "audio_deleted_at) VALUES (?1, ?2, ?3, ?4, 0, 0, ?5, 960044, ?6, 'audio/wav', ?7, ?7, ?7)"),
           "prepare");
  auto segment = must(c.prepare("INSERT INTO transcript_segments (id, meeting_id, owner_id, chunk_id, idx, start_ms, "
                                "end_ms, speaker_label, text_cipher, created_at) VALUES "
                                "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"),
                      "prepare");
  auto index_row =
      must(c.prepare("INSERT INTO note_search (meeting_id, owner_id, title, body) VALUES (?1, ?2, ?3, ?4)"), "prepare");
  std::uniform_int_distribution<std::size_t> person(0, kNames.size() - 1);
  std::vector<std::string> ids;
  ids.reserve(kMeetings);
  for (int i = 0; i < kMeetings; ++i) {
    const std::string id = app::new_id();
    ids.push_back(id);
    const std::string starts = fmt::format("2024-{:02}-{:02}T{:02}:00:00.000Z", 1 + i % 12, 1 + i % 28, 8 + i % 10);
    const std::string ends = fmt::format("2024-{:02}-{:02}T{:02}:45:00.000Z", 1 + i % 12, 1 + i % 28, 8 + i % 10);
    const std::string title = "Projeto " + project_name(i % 400) + ": " + words(rng, 3);
    const std::string agenda = words(rng, 20);
    const std::string rough = words(rng, 80);
    std::vector<std::string> parts{agenda, rough};
    insert(meeting, {id, user, title, agenda, starts, ends, now}, "meeting");
    const std::string note_id = app::new_id();
    insert(note, {note_id, id, user, rough, now}, "note");
    // Sections in the index's order: summaries (by position), then the decision.
    for (int k = 0; k < 3; ++k) {
      std::string heading = k == 2 ? "" : words(rng, 3);
      std::string body = words(rng, 60);
      insert(section, {app::new_id(), note_id, id, user, k == 2 ? "decision" : "summary", heading, body, k, now},
             "section");
      parts.push_back(heading + "\n" + body);
    }
    for (int k = 0; k < 2; ++k) {
      std::string body = words(rng, 8);
      insert(action, {app::new_id(), note_id, id, user, body, k, now}, "action");
      parts.push_back(body);
    }
    for (int k = 0; k < 3; ++k) {
      const std::string& name = kNames[person(rng)];
      insert(attendee, {app::new_id(), id, user, name, now}, "attendee");
      parts.push_back(name);
    }
    // The index row search::reindex writes (checked against it below): reindex itself first
    // deletes the meeting's row by an unindexed column, a scan of the whole index per meeting.
    std::string body;
    for (const std::string& p : parts) {
      if (!body.empty()) body += '\n';
      body += p;
    }
    insert(index_row, {id, user, title, body}, "index");
    const std::string capture_id = app::new_id();
    insert(capture, {capture_id, id, user, now}, "capture");
    const std::string chunk_id = app::new_id();
    insert(chunk,
           {chunk_id, capture_id, id, user,
            fmt::format("audio/{}/{}/{}/0000-{}.bin", user, id, capture_id, chunk_id.substr(0, 8)),
            std::string(64, '0'), now},
           "chunk");
    for (int k = 0; k < kSegments; ++k) {
      const std::string seg_id = app::new_id();
      auto sealed = must(
          crypto::seal(app.key, transcription::segment_seal_label(seg_id), crypto::bytes_of(words(rng, 15))), "seal");
      insert(segment,
             {seg_id, id, user, chunk_id, k, k * 3000, k * 3000 + 2900, fmt::format("Falante {}", 1 + k % 3),
              db::Blob(sealed.begin(), sealed.end()), now},
             "segment");
    }
  }
  // The rows written here are the ones the app writes.
  for (std::size_t i = 0; i < ids.size(); i += ids.size() / 8) {
    const char* row_sql = "SELECT owner_id, title, body FROM note_search WHERE meeting_id = ?1";
    auto before = must(c.query_one(row_sql, {ids[i]}), "index row");
    must(search::reindex(conn, ids[i]), "reindex");
    auto after = must(c.query_one(row_sql, {ids[i]}), "index row");
    for (int k = 0; k < 3; ++k)
      if (before.text(k) != after.text(k)) die("the index rows differ from search::reindex's");
  }
  must(c.execute_batch("COMMIT"), "commit");
  must(c.execute_batch("ANALYZE; PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  std::printf("%d meetings, %d transcript segments\n", kMeetings, kMeetings * kSegments);
}

// The SQL text of a value for the shell.
std::string sql_text(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out + "'";
}

void run(App& app, const std::string& dir, int n, const std::string& query) {
  core::Session session;
  {
    auto conn = app.conn();
    session.id = must(conn->query_one("SELECT id FROM users WHERE email = ?1", {kEmail}), "user").text(0);
  }
  // The search allows 120 calls a minute per user; the timed calls stay below.
  n = std::clamp(n, 1, 100);
  auto first = must(search::search(app.store(), app.limiter, session, query, 1, false), "search");
  // Wall time, and the processor time of this thread (immune to a loaded machine).
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
  };
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    double cpu_start = cpu_now();
    auto r = must(search::search(app.store(), app.limiter, session, query, 1, false), "search");
    cpu.push_back(cpu_now() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (r.total != first.total) die("the results changed between calls");
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("%.0f %.0f\n", wall[wall.size() / 2], cpu[cpu.size() / 2]);
  std::fprintf(stderr, "search_bench: %lld matching meetings, %zu on the page\n", static_cast<long long>(first.total),
               first.hits.size());

  // The same statements as search::search sends, with the values written in.
  auto expression = *domain::text::fts_query(first.terms);
  std::string from = fmt::format(
      "FROM note_search JOIN meetings m ON m.id = note_search.meeting_id WHERE note_search MATCH {} AND "
      "note_search.owner_id = {} AND m.owner_id = {} AND m.status <> 'deleting'",
      sql_text(expression), sql_text(session.id), sql_text(session.id));
  std::ofstream out(dir + "/query.sql");
  out << fmt::format("SELECT count(*) {};\n", from)
      << fmt::format(
             "SELECT {}, highlight(note_search, 2, char(1), char(2)), "
             "snippet(note_search, 3, char(1), char(2), '…', 16) {} ORDER BY rank, m.id LIMIT {} OFFSET 0;\n",
             app::MEETING_COLUMNS_M, from, search::kPageSize);
}

// The median of `runs` timings of `step`, in milliseconds.
template <class Step>
double median_ms(int runs, Step step) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    step();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The peak resident memory of the process so far, in megabytes.
double peak_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Overwrites two leaf pages of the index's data table in the file with bytes that are no b-tree
// page, as a failing disk would.
void overwrite_two_leaf_pages(db::Connection& c, const std::filesystem::path& file) {
  must(c.query_one("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  const std::int64_t page_size = must(c.query_one("PRAGMA page_size"), "page size").i64(0);
  auto pages = must(c.query("SELECT pageno FROM dbstat WHERE name = 'note_search_data' AND pagetype = 'leaf' "
                            "ORDER BY pageno DESC LIMIT 2"),
                    "pages");
  if (pages.size() != 2) die("the data table has fewer than two leaf pages");
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  const std::string garbage(static_cast<std::size_t>(page_size), '\xab');
  for (const db::Row& p : pages) {
    out.seekp((p.i64(0) - 1) * page_size);
    out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  if (!out.flush()) die("cannot damage the file");
}

// A structure record that names the index's largest segment `times` times: FTS5 trusts it and
// reads that segment as often.
db::Blob repeated_segment_record(db::Connection& c, int times) {
  const db::Blob now = must(c.query_one("SELECT block FROM note_search_data WHERE id = 10"), "structure").blob(0);
  auto segments = domain::index_structure::segments(now);
  if (!segments || segments->empty()) die("the structure record cannot be read");
  auto largest = *std::max_element(segments->begin(), segments->end(), [](const auto& a, const auto& b) {
    return a.last_page - a.first_page < b.last_page - b.first_page;
  });
  std::string record(now.begin(), now.begin() + 4);
  record += varint(1) + varint(static_cast<std::uint64_t>(times)) + varint(1) + varint(0) +
            varint(static_cast<std::uint64_t>(times));
  for (int i = 0; i < times; ++i)
    record += varint(static_cast<std::uint64_t>(largest.id)) + varint(static_cast<std::uint64_t>(largest.first_page)) +
              varint(static_cast<std::uint64_t>(largest.last_page));
  return db::Blob(record.begin(), record.end());
}

void index_costs(App& app, const std::string& dir) {
  if (auto quiet = logging::Filter::parse("error")) logging::set_filter(*quiet);  // the repairs' lines
  const auto file = std::filesystem::path(dir) / "tallyroom.sqlite";
  auto conn = app.conn();
  db::Connection& c = *conn;
  std::vector<std::string> ids;
  for (const db::Row& r : must(c.query("SELECT meeting_id FROM note_search ORDER BY rowid"), "rows"))
    ids.push_back(r.text(0));
  if (ids.size() < 10) die("fill the database first");

  const double check = median_ms(5, [&] {
    if (search::mend_index(c) != search::IndexState::Sound) die("the index was not sound");
  });
  const double fts5_check = median_ms(5, [&] {
    must(c.execute_batch("BEGIN IMMEDIATE"), "begin");
    must(c.execute("INSERT INTO note_search(note_search) VALUES ('integrity-check')"), "integrity-check");
    must(c.execute_batch("COMMIT"), "commit");
  });
  const double rewrite = median_ms(3, [&] { (void)search::rewrite_index(app.store(), conn); });
  std::size_t next = 0;
  const double optimize = median_ms(3, [&] {
    must(search::forget(c, ids[next++]), "forget");
    must(c.execute("INSERT INTO note_search(note_search) VALUES ('optimize')"), "optimize");
  });

  // Each damage, then the start's check and repair on a new connection, as at a start.
  auto start_after = [&](const char* what) {
    auto fresh = must(db::open(file), "open");
    double ms = median_ms(1, [&] {
      if (search::mend_index(fresh) != search::IndexState::MadeAgain) die(fmt::format("{}: not made again", what));
    });
    return ms;
  };
  // A level claiming 160 million segments, for which FTS5 allocates 1.9 GB whenever it opens
  // the table (DROP included): the start never lets it.
  const db::Blob huge = [&] {
    std::string record = std::string(4, '\0') + varint(1) + varint(2000) + varint(1) + varint(0) + varint(160'000'000) +
                         varint(1) + varint(1) + varint(1);
    return db::Blob(record.begin(), record.end());
  }();
  const double before_huge = peak_mb();
  must(c.execute("UPDATE note_search_data SET block = ?1 WHERE id = 10", {huge}), "huge level");
  const double huge_level = start_after("huge level");
  const double huge_level_mb = peak_mb() - before_huge;
  // A structure record naming one segment 200 times: what FTS5's own check costs on it (it
  // grows with the count, up to 2000), and the start, whose check finds it before FTS5 reads it.
  must(c.execute("UPDATE note_search_data SET block = ?1 WHERE id = 10", {repeated_segment_record(c, 200)}), "repeat");
  const double before_fts5 = peak_mb();
  double fts5_repeated = median_ms(1, [&] {
    must(c.execute_batch("BEGIN IMMEDIATE"), "begin");
    if (c.execute("INSERT INTO note_search(note_search) VALUES ('integrity-check')"))
      die("the record passed FTS5's check");
    c.rollback_if_open();
  });
  const double fts5_repeated_mb = peak_mb() - before_fts5;
  const double repeated = start_after("repeated segment");
  // A structure record FTS5 cannot read, as its 'optimize' left it.
  must(c.execute("UPDATE note_search_data SET block = x'0000000005' WHERE id = 10"), "break");
  const double unreadable = start_after("unreadable structure");
  // Two leaf pages of the data table overwritten: a broken b-tree, replaced, and the file vacuumed.
  overwrite_two_leaf_pages(c, file);
  const double pages = start_after("broken pages");

  std::printf("search index of %zu meetings, median milliseconds\n", ids.size());
  std::printf("  %-66s %10.1f\n", "check at every start, sound index (all checks)", check);
  std::printf("  %-66s %10.1f\n", "  of which FTS5's own integrity-check", fts5_check);
  std::printf("  %-66s %10.1f\n", "cleanup once per run of deletions (FTS5 rebuild)", rewrite);
  std::printf("  %-66s %10.1f\n", "former cleanup after each deletion (FTS5 optimize)", optimize);
  std::printf("  %-66s %10.1f\n", "FTS5's integrity-check on a record naming one segment 200 times", fts5_repeated);
  std::printf("  %-66s %10.1f\n", "  its growth of the peak resident memory, MB", fts5_repeated_mb);
  std::printf("  %-66s %10.1f\n", "start with that record (found before FTS5, drop, create, reindex)", repeated);
  std::printf("  %-66s %10.1f\n", "start with a level claiming 160 million segments (same)", huge_level);
  std::printf("  %-66s %10.1f\n", "  its growth of the peak resident memory, MB", huge_level_mb);
  std::printf("  %-66s %10.1f\n", "start with an unreadable record (drop, create, reindex)", unreadable);
  std::printf("  %-66s %10.1f\n", "start with two data pages overwritten (replace, reindex, VACUUM)", pages);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "fill") {
    fill(*open_app());
  } else if (args.size() == 2 && args[0] == "index") {
    index_costs(*open_app(), args[1]);
  } else if (args.size() == 4 && args[0] == "run") {
    run(*open_app(), args[1], std::stoi(args[2]), args[3]);
  } else {
    std::fputs("uso: search_bench fill DIR | search_bench run DIR N CONSULTA | search_bench index DIR\n", stderr);
    return 2;
  }
  return 0;
}
