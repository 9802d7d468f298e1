// The calendar reader as the host runs it: the request checks (no store needed: an accepted
// request reaches the store, which is absent, and answers {"status":"error"}), how the request
// is read, the system's zone, and the listing against the real calendar store on a private
// session bus whose home holds local calendars written by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "support/calendar_home.hpp"
#include "support/peers.hpp"
#include "support/spawn.hpp"
#include "support/tool_process.hpp"

namespace {

using desktop_test::CalendarHome;
using desktop_test::Environment;
using desktop_test::SessionBus;
using desktop_test::TempDir;
using desktop_test::toolPath;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tool loads the desktop's settings library, which keeps a file in the user's cache (under
// HOME, else the home the password database names): every run gets a scratch home of this test
// program, so that nothing is written in the home, or the checkout, of whoever runs the tests.
Environment withHome(Environment env) {
  // One directory serves the whole test program: it is made on the first call and lasts until the
  // program ends, so later runs find the files that earlier ones left in the cache.
  static const TempDir home;
  // emplace leaves a HOME that the caller has already set as it is; the scratch home is a default,
  // not an override.
  env.emplace("HOME", home.path().string());
  return env;
}

// Shares its name with the support function on purpose, so that tests in this namespace get the
// scratch home without asking. The qualified call below is what keeps it from calling itself.
desktop_test::ToolResult runTool(const std::string& name, const std::string& input, const Environment& env) {
  return desktop_test::runTool(name, input, withHome(env));
}

const std::string kTool = "orlim-quorla-calendar";
// Compared byte for byte with standard output, so the order of the keys, the lack of spaces and
// the closing newline are part of what is checked.
const std::string kRejected = "{\"message\":\"calendar-command-rejected\",\"status\":\"error\"}\n";
// Doubles as the proof of acceptance: a request that gets this answer has passed the checks and
// failed later, at the store.
const std::string kNoStore = "{\"status\":\"error\"}\n";
const std::string kPermissionFailed = "{\"message\":\"calendar-permission-failed\",\"status\":\"error\"}\n";

// A zone whose local time is at least half an hour away from midnight, so that "today" is the
// same day for the test and the tool it starts.
struct Today {
  std::string zone;
  cctz::civil_day day;
  std::string date;
};

// Zero-padded like the dates of the requests: 4 March 2025 gives 2025-03-04. Ten characters and
// the terminator fit in the buffer for four-digit years. The cast is needed because cctz keeps the
// year in 64 bits.
std::string dayText(const cctz::civil_day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(d.year()), d.month(), d.day());
  return buf;
}

// The two zones are twelve hours apart, so when one is near midnight the other is near noon. At
// 02:50Z São Paulo reads 23:50 and is passed over, while Tokyo reads 11:50 and is taken. The
// margin holds at the moment of the call; a run longer than half an hour could still cross into
// the next day.
Today todayFarFromMidnight() {
  for (const char* name : {"America/Sao_Paulo", "Asia/Tokyo"}) {
    cctz::time_zone tz;
    cctz::load_time_zone(name, &tz);
    auto local = cctz::convert(std::chrono::system_clock::now(), tz);
    int minutes = local.hour() * 60 + local.minute();
    // Accepts minutes 30 to 1409 of the day, that is 00:30 to 23:29.
    if (minutes >= 30 && minutes < 23 * 60 + 30) return {name, cctz::civil_day(local), dayText(cctz::civil_day(local))};
  }
  ADD_FAILURE() << "no zone far from midnight";
  // ADD_FAILURE marks the test as failed but does not leave the function, so callers go on with an
  // empty zone and date.
  return {};
}

// ---- the request, with no store ----

TEST(CalendarTool, RequestChecks) {
  const Today today = todayFarFromMidnight();
  // The tool must count in the zone the expected dates were computed in, or own_date_and_zone and
  // the two foreign_date cases would be judged against another day.
  Environment env{{"TZ", today.zone}};
  std::string exact = R"({"action":"status"})";
  // Blanks after a JSON value are legal, so the padding changes the length and nothing else: 19
  // bytes of request and 16365 spaces make 16384, the longest input accepted. The case size_16385
  // adds one more space and is refused.
  exact += std::string(16384 - exact.size(), ' ');
  struct Case {
    const char* name;
    std::string input;
    std::string out;
  };
  // Most rows break one rule in an otherwise good request. In the UTF-8 rows, C3 opens a two-byte
  // sequence that 28 cannot continue, and C1 A1 is a two-byte spelling of "a" (hex 61), which must
  // be refused, not read as "status". Ranges count both ends: 2025-01-01 to 2025-03-03 is 31 + 28
  // + 3 = 62 days, the longest allowed.
  const std::vector<Case> cases = {
      {"size_0", "", kRejected},
      {"size_16384_read", exact, kNoStore},
      {"size_16385", exact + " ", kRejected},
      {"broken_utf8", "{\"action\":\"status\",\"date\":\"\xc3\x28\"}", kRejected},
      {"overlong_utf8", "{\"action\":\"st\xc1\xa1tus\"}", kRejected},
      {"scalar_string", "\"status\"", kRejected},
      {"scalar_number", "7", kRejected},
      {"array", R"([{"action":"status"}])", kRejected},
      {"not_json", "action=status", kRejected},
      {"extra_key", R"({"action":"today","extra":1})", kRejected},
      {"key_in_other_case", R"({"action":"status","TimeZone":null})", kRejected},
      {"whitespace_around_is_fine", " \n{\"action\":\"status\"}\n ", kNoStore},
      {"null_from_counts_as_absent", R"({"action":"today","from":null})", kNoStore},
      {"all_optional_null", R"({"action":"status","date":null,"timeZone":null,"from":null,"to":null})", kNoStore},
      {"action_missing", R"({"date":null})", kRejected},
      {"action_null", R"({"action":null})", kRejected},
      {"action_number", R"({"action":1})", kRejected},
      {"date_number", R"({"action":"status","date":20250304})", kRejected},
      {"from_bool", R"({"action":"range","from":true,"to":"2025-03-04"})", kRejected},
      {"control_in_action", R"({"action":"status\u0000"})", kRejected},
      {"control_in_date", "{\"action\":\"status\",\"date\":\"" + today.date + "\\t\"}", kRejected},
      {"format_in_time_zone", "{\"action\":\"status\",\"timeZone\":\"\\u200e" + today.zone + "\"}", kRejected},
      {"format_in_unused_field", R"({"action":"range","from":"2025-03-04","to":"2025-03-04\u2066"})", kRejected},
      {"STATUS", R"({"action":"STATUS"})", kRejected},
      {"Today", R"({"action":"Today"})", kRejected},
      {"unknown_action", R"({"action":"list"})", kRejected},
      {"own_date_and_zone",
       "{\"action\":\"status\",\"date\":\"" + today.date + "\",\"timeZone\":\"" + today.zone + "\"}", kNoStore},
      {"foreign_date", "{\"action\":\"status\",\"date\":\"" + dayText(today.day + 1) + "\"}", kRejected},
      {"foreign_date_on_range",
       "{\"action\":\"range\",\"from\":\"2025-03-04\",\"to\":\"2025-03-04\",\"date\":\"" + dayText(today.day - 1) +
           "\"}",
       kRejected},
      {"foreign_zone", R"({"action":"today","timeZone":"Europe/Paris"})", kRejected},
      {"foreign_zone_on_range", R"({"action":"range","from":"2025-03-04","to":"2025-03-04","timeZone":"UTC"})",
       kRejected},
      {"today_with_from", R"({"action":"today","from":"2025-03-04"})", kRejected},
      {"status_with_to", R"({"action":"status","to":"2025-03-04"})", kRejected},
      {"range_without_to", R"({"action":"range","from":"2025-03-04"})", kRejected},
      {"range_without_from", R"({"action":"range","to":"2025-03-04"})", kRejected},
      {"range_one_day", R"({"action":"range","from":"2025-03-04","to":"2025-03-04"})", kNoStore},
      {"range_2025_02_30", R"({"action":"range","from":"2025-02-30","to":"2025-03-04"})", kRejected},
      {"range_2025_2_3", R"({"action":"range","from":"2025-2-3","to":"2025-03-04"})", kRejected},
      {"range_to_before_from", R"({"action":"range","from":"2025-03-05","to":"2025-03-04"})", kRejected},
      {"range_62_days", R"({"action":"range","from":"2025-01-01","to":"2025-03-03"})", kNoStore},
      {"range_63_days", R"({"action":"range","from":"2025-01-01","to":"2025-03-04"})", kRejected},
      {"connect_without_store", R"({"action":"connect"})", kPermissionFailed},
      {"today_without_store", R"({"action":"today"})", kNoStore},
  };
  // A refusal is still exit status 0 with nothing on standard error: the outcome is told in the
  // JSON alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runTool(kTool, c.input, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// The tool under test started directly, its standard input a pipe the test keeps.
class DirectRun {
 public:
  // A constructor cannot use the ASSERT macros. If the pipe cannot be made, pid_ and input_ stay
  // at -1 and the failure shows up in the test's later write or wait.
  explicit DirectRun(const Environment& env) {
    int in[2];
    // Close-on-exec keeps the write end out of the tool. If the tool inherited it, its own
    // standard input would stay open after closeInput() and it could wait for the end of input
    // without limit.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    // Output goes to files, not pipes, so the test need not read while the tool runs and the tool
    // cannot block on a full pipe.
    int out = ::open((io_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = ::open((io_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = desktop_test::spawnProcess({toolPath(kTool).string()}, withHome(env), {in[0], out, err, -1});
    ::close(in[0]);
    ::close(out);
    ::close(err);
    // With the read end closed above, the tool is the one reader left, so a write made after it
    // has exited fails and is not silently kept in the pipe.
    input_ = in[1];
  }
  // Closing the input comes first so that a tool still reading sees the end of it. The process is
  // ended here unless wait() has already stored its status.
  ~DirectRun() {
    closeInput();
    if (pid_ > 0 && status_ == -1) desktop_test::endProcess(pid_);
  }
  // Expects the kernel to take the bytes in one call, which holds for the small writes used here.
  // A failed ASSERT leaves this method, not the test that called it. The tests ignore SIGPIPE, so
  // writing to a tool that has gone is reported here and does not kill the test program.
  void write(std::string_view bytes) {
    ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Waits until the tool has taken everything written so far out of the pipe.
  ::testing::AssertionResult drained() const {
    // Starts at -1 so that the failure text tells an ioctl that did not succeed from a count of
    // bytes left unread.
    int pending = -1;
    // On Linux FIONREAD also works on the write end and gives the bytes not yet read. Zero means
    // that the tool has taken them, not that it has acted on them.
    return desktop_test::eventually([&] { return ::ioctl(input_, FIONREAD, &pending) == 0 && pending == 0; },
                                    "the tool to read what was written to it",
                                    [&] { return std::to_string(pending) + " bytes still in the pipe"; });
  }
  // May be called twice, as happens when a test closes the input and the destructor does so again.
  // Without the reset to -1 the second close could hit a descriptor number that had been reused.
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  int wait() {
    // The stored status tells the destructor that the process has been waited for and must not be
    // ended again.
    status_ = desktop_test::waitFor(pid_, desktop_test::kWaitLimit);
    return status_;
  }
  // Complete only after wait() has returned; before that the file may hold part of the answer.
  std::string out() const { return read(io_.path() / "out"); }
  std::string err() const { return read(io_.path() / "err"); }

 private:
  static std::string read(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, so a tool that did not start looks
    // like one that printed nothing.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Members are destroyed after the destructor's body, so the directory outlives the process that
  // writes in it.
  TempDir io_;
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = -1;
};

// The request comes in two pieces with a wait between them, which forces the tool to take the
// first one by itself. A tool that trusted a single read would see cut-off JSON and refuse it;
// kNoStore shows that it joined both.
TEST(CalendarTool, RequestReadUntilEndOfInputNotInOneRead) {
  ::signal(SIGPIPE, SIG_IGN);
  DirectRun run(Environment{{"TZ", "America/Sao_Paulo"}});
  run.write(R"({"action":"range",)");
  ASSERT_TRUE(run.drained());
  run.write(R"("from":"2025-03-04","to":"2025-03-04"})");
  // The end of input marks the end of the request, so it has to be closed before waiting.
  run.closeInput();
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.out(), kNoStore);
}

TEST(CalendarTool, EndlessInputRefusedWithoutReadingItAll) {
  ::signal(SIGPIPE, SIG_IGN);
  // The input stays open on purpose. A tool that read to the end before checking the length would
  // hang until the wait limit; it has to answer at byte 16385, one past the limit.
  DirectRun run(Environment{{"TZ", "America/Sao_Paulo"}});
  run.write(std::string(16385, ' '));  // fits in the pipe; the tool stops reading here
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(run.out(), kRejected);
  EXPECT_EQ(run.err(), "");
}

TEST(CalendarTool, ZoneOfTheSystem) {
  TempDir dir;
  // The link carries the zone's name in its target, while the copy made next has the same rules
  // but no name to find. The first must resolve to America/Recife and the second must be refused.
  fs::create_symlink("/usr/share/zoneinfo/America/Recife", dir.path() / "localtime");
  fs::copy_file("/usr/share/zoneinfo/America/Recife", dir.path() / "copied-zone");
  struct Case {
    std::string tz;
    std::string identifier;  // empty: refused before the request is read
  };
  const std::vector<Case> cases = {
      {"America/Sao_Paulo", "America/Sao_Paulo"},
      {":Europe/Lisbon", "Europe/Lisbon"},
      {"UTC", "UTC"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {(dir.path() / "localtime").string(), "America/Recife"},  // as /etc/localtime links to its zone
      // Zones the time library cannot load, where it would count in UTC: no zone, not "UTC".
      {"Nowhere/Fake", ""},
      {"<-03>3", ""},
      {"UTC0", ""},
      {"", ""},
      {":", ""},
      {(dir.path() / "missing").string(), ""},
      // A zone file with no name.
      {(dir.path() / "copied-zone").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("TZ=" + c.tz);
    if (!c.identifier.empty()) {
      // The expected identifier is sent as the request's own timeZone. As a foreign zone is
      // refused (see RequestChecks), kNoStore proves that the tool turned TZ into exactly this
      // name.
      auto r = runTool(kTool, R"({"action":"status","timeZone":")" + c.identifier + "\"}", {{"TZ", c.tz}});
      EXPECT_EQ(r.out, kNoStore);
      continue;
    }
    // Nothing is written and the input stays open, so an answer can come only if the zone is
    // judged before the request is read.
    DirectRun run(Environment{{"TZ", c.tz}});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(run.out(), kRejected);
  }
}

// ---- against the calendar store ----

std::string fold(const std::string& line) {
  // iCalendar limits a line to 75 bytes and continues it on a line that starts with a space, which
  // the reader drops. Pieces of 70 bytes plus that space stay within the limit: the 620-byte
  // summary of the event "texts" becomes eight full pieces and one of 60. The cut counts bytes,
  // not characters.
  std::string out;
  for (std::size_t i = 0; i < line.size(); i += 70) {
    if (i > 0) out += "\n ";
    out += line.substr(i, 70);
  }
  return out + "\n";
}

std::string vevent(const std::string& uid, const std::string& start, const std::string& end,
                   const std::vector<std::string>& lines) {
  // start and end are whole property lines, so the caller picks UTC, a TZID or a plain date; they
  // are not folded and must be short. Nothing is escaped here either: a comma in a text has to
  // arrive as "\\," from the caller.
  std::string text = "BEGIN:VEVENT\nUID:" + uid + "\nDTSTAMP:20250101T000000Z\n" + start + "\n" + end + "\n";
  for (const auto& l : lines) text += fold(l);
  return text + "END:VEVENT\n";
}

std::string utcText(const cctz::civil_second& local, const cctz::time_zone& tz) {
  // Goes through the absolute time: 08:00 on 2025-03-04 in São Paulo becomes 20250304T110000Z.
  auto t = cctz::convert(cctz::convert(local, tz), cctz::utc_time_zone());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02dZ", static_cast<int>(t.year()), t.month(), t.day(), t.hour(),
                t.minute(), t.second());
  return buf;
}

// Must be in each calendar whose events name this TZID, as "work" and "old" do. It gives a single
// offset of -03:00 with no daylight saving, which fits the 2025 dates used with it.
const char* kSaoPauloZone =
    "BEGIN:VTIMEZONE\nTZID:America/Sao_Paulo\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETFROM:-0300\n"
    "TZOFFSETTO:-0300\nTZNAME:-03\nEND:STANDARD\nEND:VTIMEZONE\n";

// The tests share one bus, one store and one set of calendars, built once. They only read, so
// their order does not matter; a test that changed the store would disturb the others.
class CalendarStore : public testing::Test {
 protected:
  // Failures are kept, not asserted, so that SetUp can report them in each test. The calendars are
  // written before startStore(), which comes last, and the day is fixed first because the calendar
  // "today" is filled from it.
  static void SetUpTestSuite() {
    today_ = new Today(todayFarFromMidnight());
    bus_ = new SessionBus();
    store_error_ = new std::string();
    // store_error_ stays empty on this path; SetUp notices the failure because it looks at the bus
    // first.
    if (!bus_->error().empty()) return;
    CalendarHome home(*bus_);
    home.addMailIdentity("me", "eu@minhaempresa.com.br");

    // 2025-03-04 in São Paulo (UTC-3): its window is 03:00Z to 03:00Z the next day.
    home.addLocalCalendar(
        "work", "Trabalho", "local-stub",
        {kSaoPauloZone,
         vevent("w1", "DTSTART:20250304T130000Z", "DTEND:20250304T140000Z",
                {"SUMMARY:Planejamento", "LOCATION:Sala 4", "URL:https://acme.zoom.us:443/j/123",
                 "DESCRIPTION:Pauta em https://meet.google.com/abc-defg-hij", "ORGANIZER;CN=Ana:mailto:ana@Example.COM",
                 "ATTENDEE;CN=Eu;PARTSTAT=ACCEPTED:mailto:EU@MinhaEmpresa.com.br",
                 "ATTENDEE;CN=Bia;PARTSTAT=TENTATIVE:mailto:bia.souza@Corp.Example",
                 "ATTENDEE;PARTSTAT=ACCEPTED:mailto:sem.nome@corp.example",
                 "ATTENDEE;CN=Caio;PARTSTAT=DELEGATED:mailto:caio@x.org",
                 "ATTENDEE;CN=Duda;PARTSTAT=NEEDS-ACTION:urn:uuid:00000000-0000-0000-0000-000000000001"}),
         vevent("zebra", "DTSTART:20250304T120000Z", "DTEND:20250304T123000Z", {"SUMMARY:Zebra"}),
         // 23:00 to 01:00 local time across the midnight that starts the day.
         vevent("w4", "DTSTART;TZID=America/Sao_Paulo:20250303T230000", "DTEND;TZID=America/Sao_Paulo:20250304T010000",
                {"SUMMARY:Virada"}),
         vevent("w5", "DTSTART:20250304T010000Z", "DTEND:20250304T030000Z", {"SUMMARY:Ends at midnight"}),
         vevent("w6", "DTSTART:20250305T030000Z", "DTEND:20250305T040000Z", {"SUMMARY:Starts at the end"}),
         vevent("daily", "DTSTART;TZID=America/Sao_Paulo:20250301T080000",
                "DTEND;TZID=America/Sao_Paulo:20250301T081500", {"SUMMARY:Diária", "RRULE:FREQ=DAILY;COUNT=5"}),
         // 2025-03-10: texts and links.
         vevent("texts", "DTSTART:20250310T100000Z", "DTEND:20250310T110000Z",
                {"SUMMARY:Revisão\t\xe2\x80\xae" + std::string(600, 'r'), "LOCATION:Sala\t" + std::string(1100, 'l')}),
         vevent(
             "l-8443", "DTSTART:20250310T110000Z", "DTEND:20250310T113000Z",
             {"SUMMARY:L1", "URL:https://acme.zoom.us:8443/j/1", "DESCRIPTION:https://meet.google.com/aaa-bbbb-ccc."}),
         vevent(
             "l-http", "DTSTART:20250310T120000Z", "DTEND:20250310T123000Z",
             {"SUMMARY:L2", "URL:http://acme.zoom.us/j/2", "LOCATION:(https://teams.microsoft.com/l/meetup-join/2)"}),
         vevent("l-user", "DTSTART:20250310T130000Z", "DTEND:20250310T133000Z",
                {"SUMMARY:L3", "URL:https://ana@acme.zoom.us/j/3"}),
         vevent("l-space", "DTSTART:20250310T140000Z", "DTEND:20250310T143000Z",
                {"SUMMARY:L4", "URL:https://acme.zoom.us/j/4 4",
                 "DESCRIPTION:Zoom: https://zoom.us/j/4?pwd=x\\, obrigado"}),
         vevent("l-order", "DTSTART:20250310T150000Z", "DTEND:20250310T153000Z",
                {"SUMMARY:L5", "DESCRIPTION:https://meet.google.com/ddd-eeee-fff",
                 "LOCATION:https://teams.live.com/meet/5"})});
    // The title ends in a zero-width space (U+200B), which the listing has to drop. "almoco"
    // starts at the same second as w1, so their order rests on the title, and "carnaval" is an
    // all-day event with no time or zone of its own.
    home.addLocalCalendar(
        "team", "Equipe\xe2\x80\x8b", "local-stub",
        {vevent("almoco", "DTSTART:20250304T130000Z", "DTEND:20250304T140000Z", {"SUMMARY:Almoço"}),
         vevent("carnaval", "DTSTART;VALUE=DATE:20250304", "DTEND;VALUE=DATE:20250305", {"SUMMARY:Carnaval"})});
    // The last argument disables the calendar. Its event lies inside the day of OneDayListing, so
    // it would appear there if the setting were ignored.
    home.addLocalCalendar("off", "Desligado", "local-stub",
                          {vevent("off1", "DTSTART:20250304T150000Z", "DTEND:20250304T160000Z", {"SUMMARY:Off"})},
                          false);
    // Here the account is disabled and its calendar is not: the events must be left out because of
    // the account alone.
    home.addAccount("hidden-account", "Conta desligada", false);
    home.addLocalCalendar("hidden", "Escondido", "hidden-account",
                          {vevent("hid1", "DTSTART:20250304T150000Z", "DTEND:20250304T160000Z", {"SUMMARY:Hidden"})});

    // Another account: one event on 2025-03-04, ten daily events over 62 days from 2025-05-01,
    // and 150 events today.
    home.addAccount("archive", "arquivo antigo");
    std::vector<std::string> bulk = {
        vevent("arquivo", "DTSTART:20250304T150000Z", "DTEND:20250304T160000Z", {"SUMMARY:Arquivo"})};
    // Ten series start on the hour from 08:00 to 17:00 and repeat for 62 days, giving 620
    // occurrences, more than the 500 a range may list.
    for (int i = 0; i < 10; ++i) {
      char start[64], end[64];
      std::snprintf(start, sizeof start, "DTSTART;TZID=America/Sao_Paulo:20250501T%02d0000", 8 + i);
      std::snprintf(end, sizeof end, "DTEND;TZID=America/Sao_Paulo:20250501T%02d3000", 8 + i);
      bulk.push_back(vevent("bulk" + std::to_string(i), start, end, {"SUMMARY:Bulk", "RRULE:FREQ=DAILY;COUNT=62"}));
    }
    // Placed first so that the zone is defined before the events that name it.
    bulk.insert(bulk.begin(), kSaoPauloZone);
    home.addLocalCalendar("old", "Antigo", "archive", bulk);
    cctz::time_zone tz;
    cctz::load_time_zone(today_->zone, &tz);
    std::vector<std::string> todays;
    for (int i = 0; i < 150; ++i) {
      // Starts are five minutes apart from 08:00, so the order is known. The last, number 149,
      // begins 745 minutes later at 20:25 and ends a minute after, still within the same local
      // day.
      cctz::civil_second at = cctz::civil_second(today_->day) + 8 * 3600 + i * 300;
      todays.push_back(vevent("today" + std::to_string(i), "DTSTART:" + utcText(at, tz),
                              "DTEND:" + utcText(at + 60, tz), {"SUMMARY:Hoje"}));
    }
    home.addLocalCalendar("today", "Hoje", "archive", todays);
    *store_error_ = home.startStore();
  }
  static void TearDownTestSuite() {
    delete bus_;
    delete today_;
    delete store_error_;
  }
  // A fatal failure here skips the test body, so a broken bus or store is reported as such and not
  // as a wrong listing.
  void SetUp() override {
    ASSERT_EQ(bus_->error(), "");
    ASSERT_EQ(*store_error_, "");
  }

  // Starts a new tool process for each request. The checks on status and standard error are not
  // fatal, so the answer is still parsed and shown by the caller's own checks.
  json run(const std::string& request, const std::string& zone = "America/Sao_Paulo") {
    auto r = runTool(kTool, request, {{"TZ", zone}, {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    return r.onlyMessage();
  }
  json range(const std::string& from, const std::string& to) {
    return run(R"({"action":"range","from":")" + from + R"(","to":")" + to + "\"}");
  }
  static json byId(const json& answer, const std::string& id) {
    for (const auto& e : answer["events"]) {
      if (e["id"] == id) return e;
    }
    // The empty object lets the caller's comparison fail in the ordinary way after this message.
    ADD_FAILURE() << "no event " << id << " in " << answer.dump();
    return json::object();
  }

  static SessionBus* bus_;
  static Today* today_;
  static std::string* store_error_;
};

SessionBus* CalendarStore::bus_ = nullptr;
Today* CalendarStore::today_ = nullptr;
std::string* CalendarStore::store_error_ = nullptr;

// Keeps the order of the answer, so comparing the result also checks the sorting.
std::vector<std::string> ids(const json& answer) {
  std::vector<std::string> out;
  for (const auto& e : answer["events"]) out.push_back(e["id"].get<std::string>());
  return out;
}

TEST_F(CalendarStore, StatusAndConnectAreAuthorized) {
  EXPECT_EQ(run(R"({"action":"status"})"), json::parse(R"({"status":"authorized"})"));
  EXPECT_EQ(run(R"({"action":"connect"})"), json::parse(R"({"status":"authorized"})"));
}

TEST_F(CalendarStore, OneDayListing) {
  // For a range, the "date" of the answer is its first day, not the current one.
  json answer = range("2025-03-04", "2025-03-04");
  EXPECT_EQ(answer["status"], "authorized");
  EXPECT_EQ(answer["date"], "2025-03-04");
  EXPECT_EQ(answer["timeZone"], "America/Sao_Paulo");
  // One record per account, in Unicode order (capitals first); disabled ones are not there.
  EXPECT_EQ(answer["sources"], json::parse(R"([
    {"id":"contacts-stub","title":"Contacts","type":"other"},
    {"id":"local-stub","title":"On This Computer","type":"local"},
    {"id":"archive","title":"arquivo antigo","type":"local"}])"));
  // Start then title across calendars; 23:00-01:00 is listed, ending at midnight or starting at
  // the next one is not, nor anything of a disabled calendar or account; the recurring event
  // gives its occurrence of the day.
  EXPECT_EQ(ids(answer), (std::vector<std::string>{"w4:1741053600.0", "carnaval:1741057200.0", "daily:1741086000.0",
                                                   "zebra:1741089600.0", "almoco:1741093200.0", "w1:1741093200.0",
                                                   "arquivo:1741100400.0"}));

  // Searches the whole answer as text, so an address is found in whichever field it turns up.
  // "sem.nome" is the attendee without a CN: it must be left out, not shown by its address.
  for (const char* address : {"mailto", "ana@", "EU@", "bia.souza", "sem.nome", "caio@", "urn:uuid"}) {
    EXPECT_EQ(answer.dump().find(address), std::string::npos) << address;
  }

  // An id is the UID, a colon and the start in Unix seconds: 1741053600 is 2025-03-04T02:00:00Z.
  // The event keeps its real start, one hour before the day's window opens at 03:00Z.
  EXPECT_EQ(byId(answer, "w4:1741053600.0"), json::parse(R"({"id":"w4:1741053600.0","title":"Virada",
    "start":"2025-03-04T02:00:00Z","end":"2025-03-04T04:00:00Z","allDay":false,"calendar":"Trabalho",
    "provider":"local"})"));
  // A plain date becomes local midnight to local midnight, hence 03:00Z on both days at UTC-3.
  EXPECT_EQ(byId(answer, "carnaval:1741057200.0"), json::parse(R"({"id":"carnaval:1741057200.0","title":"Carnaval",
    "start":"2025-03-04T03:00:00Z","end":"2025-03-05T03:00:00Z","allDay":true,"calendar":"Equipe",
    "provider":"local"})"));
  // The organizer and attendees carry a domain and a status, never the address.
  EXPECT_EQ(byId(answer, "w1:1741093200.0"), json::parse(R"({"id":"w1:1741093200.0","title":"Planejamento",
    "start":"2025-03-04T13:00:00Z","end":"2025-03-04T14:00:00Z","allDay":false,"calendar":"Trabalho",
    "provider":"local","location":"Sala 4","meetingUrl":"https://acme.zoom.us:443/j/123",
    "organizer":{"name":"Ana","me":false,"domain":"example.com"},
    "attendees":[{"name":"Eu","me":true,"domain":"minhaempresa.com.br","status":"accepted"},
                 {"name":"Bia","me":false,"domain":"corp.example","status":"tentative"},
                 {"name":"Caio","me":false,"domain":"x.org"},
                 {"name":"Duda","me":false,"status":"pending"}]})"));
}

TEST_F(CalendarStore, TextsAndMeetingLinks) {
  json answer = range("2025-03-10", "2025-03-10");
  json texts = byId(answer, "texts:1741600800.0");
  // The tab and the direction mark U+202E are dropped, then the text is cut at 500 characters: the
  // 7 of "Revisão" and 493 of the 600 letters. The count is in characters, since "ã" takes two
  // bytes.
  EXPECT_EQ(texts["title"], "Revisão" + std::string(493, 'r'));
  // The limit here is 1000 characters: 4 and 996 of the 1100 letters, again without the tab.
  EXPECT_EQ(texts["location"], "Sala" + std::string(996, 'l'));
  EXPECT_FALSE(texts.contains("meetingUrl"));
  struct Case {
    const char* id;
    // Without a value, the key must be missing from the event, not null or empty.
    std::optional<std::string> link;
  };
  // A URL with port 8443, plain http, a user name or a space is passed over whole, and the search
  // moves on to the texts. Links found there lose the full stop, bracket or comma around them.
  // l-order shows that the description comes before the location; l-user has no other text to fall
  // back on.
  const std::vector<Case> cases = {
      {"l-8443:1741604400.0", "https://meet.google.com/aaa-bbbb-ccc"},
      {"l-http:1741608000.0", "https://teams.microsoft.com/l/meetup-join/2"},
      {"l-user:1741611600.0", std::nullopt},
      {"l-space:1741615200.0", "https://zoom.us/j/4?pwd=x"},
      {"l-order:1741618800.0", "https://meet.google.com/ddd-eeee-fff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    json e = byId(answer, c.id);
    if (c.link) {
      EXPECT_EQ(e["meetingUrl"], *c.link);
    } else {
      EXPECT_FALSE(e.contains("meetingUrl"));
    }
  }
}

TEST_F(CalendarStore, RangeListsAtMostFiveHundred) {
  json answer = range("2025-05-01", "2025-07-01");  // 62 days, 620 occurrences
  EXPECT_EQ(answer["date"], "2025-05-01");
  ASSERT_EQ(answer["events"].size(), 500u);
  EXPECT_EQ(answer["events"][0]["id"], "bulk0:1746097200.0");    // 2025-05-01 08:00 local
  // Ten a day make entry 500 the last one of day 50, and 1 May plus 49 days is 19 June. The cut
  // therefore follows the sort by start and does not drop whole series.
  EXPECT_EQ(answer["events"][499]["id"], "bulk9:1750363200.0");  // 2025-06-19 17:00 local, the 50th day
  EXPECT_EQ(answer["events"][499]["start"], "2025-06-19T20:00:00Z");
}

TEST_F(CalendarStore, TodayListsAtMostAHundred) {
  json answer =
      run(R"({"action":"today","date":")" + today_->date + R"(","timeZone":")" + today_->zone + "\"}", today_->zone);
  EXPECT_EQ(answer["date"], today_->date);
  EXPECT_EQ(answer["timeZone"], today_->zone);
  ASSERT_EQ(answer["events"].size(), 100u);
  // rfind with position 0 tests for a prefix. The part after the colon is the start time, which
  // changes with the day of the run, so it is left out; the colon keeps today9 from passing for
  // today99.
  EXPECT_EQ(answer["events"][0]["id"].get<std::string>().rfind("today0:", 0), 0u);
  EXPECT_EQ(answer["events"][99]["id"].get<std::string>().rfind("today99:", 0), 0u);
  EXPECT_EQ(answer["events"][0]["calendar"], "Hoje");
}

// 103 accounts (the store's two built-in ones among them): the first 100 by title.
TEST(CalendarStoreAccounts, AtMostAHundredTheFirstByTitle) {
  // Needs its own bus and store, because 101 more accounts would upset the sources expected by the
  // shared fixture.
  SessionBus bus;
  ASSERT_EQ(bus.error(), "");
  CalendarHome home(bus);
  // Added from the highest number down, so the expected order can only come from sorting.
  for (int i = 101; i >= 1; --i) {
    char n[8];
    // Three digits with leading zeros make the order of the texts equal that of the numbers: "002"
    // comes before "010".
    std::snprintf(n, sizeof n, "%03d", i);
    home.addAccount(std::string("acct") + n, std::string("Conta ") + n);
    home.addCalendar(std::string("cal") + n, "Agenda", std::string("acct") + n, "none-such");  // cannot be opened
  }
  ASSERT_EQ(home.startStore(), "");
  auto r = runTool(kTool, R"({"action":"range","from":"2025-03-04","to":"2025-03-04"})",
                   {{"TZ", "UTC"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
  json answer = r.onlyMessage();
  ASSERT_EQ(answer["sources"].size(), 100u);
  EXPECT_EQ(answer["sources"][0], json::parse(R"({"id":"acct001","title":"Conta 001","type":"other"})"));
  // "Conta 100" sorts before "Contacts" because a space comes before "c". The cut thus drops
  // "Conta 101" and the two built-in accounts.
  EXPECT_EQ(answer["sources"][99]["title"], "Conta 100");  // before "Contacts" and "On This Computer"
  // Calendars that cannot be opened add no events, yet their accounts stay listed and the answer
  // is an empty array.
  EXPECT_EQ(answer["events"], json::array());
}

}  // namespace
