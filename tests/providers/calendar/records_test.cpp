// The strict record reader, seen through the records built on it: the token answer, the webhook
// body and the bridge answer.
#include <gtest/gtest.h>

#include <string>

#include "providers/calendar/events.hpp"

namespace {

using providers::calendar::Hook;
using providers::calendar::parse_bridge;
using providers::calendar::TokenBody;

// A successful outcome contains two "|" separators, so this bare word cannot be mistaken for one.
constexpr const char* kFails = "fails";

// "access|refresh|expires" with "-" for an absent value, or "fails".
std::string token_outcome(std::string_view body) {
  auto t = TokenBody::read(body);
  if (!t) return kFails;
  // The expiry is tested for presence, not for its value, so an expiry of 0 would print as "0" and
  // not as "-". A body with access token "a" and expiry 60 gives "a|-|60".
  return t->access_token + "|" + t->refresh_token.value_or("-") + "|" +
         (t->expires_in ? std::to_string(*t->expires_in) : "-");
}

// Folding the fields into one string lets a single comparison check both that a body is accepted
// and what was read from it.
TEST(RecordReader, TokenBody) {
  struct Case {
    const char* why;
    std::string body;
    std::string outcome;
  };
  // 9223372036854775807 is 2^63 - 1, the last value a signed 64-bit integer holds. The case one
  // above it must be refused, not wrapped or rounded. In the array form position replaces the
  // name, in the order access token, refresh token, expiry. Optional values at the end may be left
  // off, but one in the middle needs a null to hold its place: ["a",null,60] gives "a|-|60".
  const Case cases[] = {
      {"unlisted members are skipped", R"({"access_token":"a","token_type":"Bearer","expires_in":3599,"scope":"s"})",
       "a|-|3599"},
      {"a null optional value is absent", R"({"access_token":"a","refresh_token":null})", "a|-|-"},
      {"every field", R"({"access_token":"a","refresh_token":"r","expires_in":60})", "a|r|60"},
      {"a negative integer reads unchanged", R"({"access_token":"a","expires_in":-5})", "a|-|-5"},
      {"the largest 64-bit integer", R"({"access_token":"a","expires_in":9223372036854775807})",
       "a|-|9223372036854775807"},
      {"white space around the value", " \t\r\n{\"access_token\":\"a\"}\n ", "a|-|-"},
      {"an unlisted member may repeat and hold listed names",
       R"({"x":{"access_token":[1,{"refresh_token":null}]},"access_token":"a","x":[[[]]]})", "a|-|-"},
      {"a listed member given twice", R"({"access_token":"a","access_token":"b"})", kFails},
      {"a listed member repeated after a null", R"({"refresh_token":null,"access_token":"a","refresh_token":"r"})",
       kFails},
      {"the required text missing", R"({"refresh_token":"r"})", kFails},
      {"the required text null", R"({"access_token":null})", kFails},
      {"a number for a text", R"({"access_token":5})", kFails},
      {"a flag for a text", R"({"access_token":true})", kFails},
      {"names match case and all", R"({"Access_Token":"a"})", kFails},
      {"an integer written as a string", R"({"access_token":"a","expires_in":"3600"})", kFails},
      {"an integer written with a fraction", R"({"access_token":"a","expires_in":3600.0})", kFails},
      {"an integer written with an exponent", R"({"access_token":"a","expires_in":36e2})", kFails},
      {"an integer beyond 64 signed bits", R"({"access_token":"a","expires_in":9223372036854775808})", kFails},
      {"a second object after the first", R"({"access_token":"a"} {"access_token":"b"})", kFails},
      {"other bytes after the value", R"({"access_token":"a"}x)", kFails},
      {"an empty body", "", kFails},
      {"not JSON", "{access_token:a}", kFails},
      {"a string instead of a record", R"("a")", kFails},
      {"null instead of a record", "null", kFails},
      {"the array form with the access token alone", R"(["a"])", "a|-|-"},
      {"the array form stopping after the refresh token", R"(["a","r"])", "a|r|-"},
      {"the array form with a null for an absent value", R"(["a",null,60])", "a|-|60"},
      {"an array longer than the record", R"(["a","r",60,1])", kFails},
      {"an empty array lacks the access token", "[]", kFails},
      {"a null access token in the array form", "[null]", kFails},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each failing case with its
  // reason and body.
  for (const Case& c : cases) EXPECT_EQ(token_outcome(c.body), c.outcome) << c.why << ": " << c.body;
}

// An unlisted value nested deep is skipped; one nested past the reader's limit of 1000 refuses the
// body (no record here nests more than a few levels), however deep, without reading it by recursion
// that deep.
TEST(RecordReader, SkipsADeeplyNestedUnlistedValue) {
  // nested(2) gives {"x":[[]],"access_token":"a"}. The token stands after the nested value, so it
  // is found only if the reader skips exactly to the end of that value.
  auto nested = [](std::size_t depth) {
    return R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"access_token":"a"})";
  };
  // The enclosing object adds one level to the 990, which stays below the limit of 1000 however
  // that object is counted.
  EXPECT_EQ(token_outcome(nested(990)), "a|-|-");
  // Recursing once per bracket at this depth could exhaust the call stack, so the test asks for an
  // ordinary refusal where a crash would otherwise be likely.
  EXPECT_EQ(token_outcome(nested(200000)), kFails);
  // These brackets are never closed and the token is missing too. A long run of openings alone
  // must also end in a refusal.
  EXPECT_EQ(token_outcome(R"({"x":)" + std::string(200000, '[') + "}"), kFails);
}

// Leaving out the event's end or giving a null event refuses the whole body. The array forms have
// no optional tail either: four entries for the body and four for the event, no fewer, and for the
// event no more.
TEST(RecordReader, Hook) {
  struct Case {
    const char* why;
    std::string body;
    bool reads;
  };
  // Reading checks the shape and not the meaning. An empty title and "-" as a time both pass, so a
  // Hook that was read is no proof that its times can be parsed.
  const Case cases[] = {
      {"a whole body, an unlisted member ignored",
       R"({"event_id":"e","owner_id":"o","provider":"p","event":{"id":"1","title":"T","starts_at":"s","ends_at":"x"},"sig":1})",
       true},
      {"empty title and times that are not instants still read",
       R"({"event_id":"e","owner_id":"o","provider":"p","event":{"id":"1","title":"","starts_at":"","ends_at":"-"}})",
       true},
      {"the array form, the event in its array form too", R"(["e","o","p",["1","T","s","x"]])", true},
      {"the event lacks its end",
       R"({"event_id":"e","owner_id":"o","provider":"p","event":{"id":"1","title":"T","starts_at":"s"}})", false},
      {"the event is null", R"({"event_id":"e","owner_id":"o","provider":"p","event":null})", false},
      {"the event is a list", R"({"event_id":"e","owner_id":"o","provider":"p","event":[]})", false},
      {"a second object follows",
       R"({"event_id":"e","owner_id":"o","provider":"p","event":{"id":"1","title":"T","starts_at":"s","ends_at":"x"}}{})",
       false},
      {"a member of the event repeated",
       R"({"event_id":"e","owner_id":"o","provider":"p","event":{"id":"1","id":"2","title":"T","starts_at":"s","ends_at":"x"}})",
       false},
      {"the array form never stops early", R"(["e","o","p"])", false},
      {"the event's array form never stops early", R"(["e","o","p",["1","T","s"]])", false},
      {"the event's array form is not longer than the event", R"(["e","o","p",["1","T","s","x","y"]])", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Hook::read(c.body).has_value(), c.reads) << c.why << ": " << c.body;

  // The body is in its array form while the event inside is an object, so each level may choose
  // its form separately. The seven values all differ, so two fields swapped by position would show
  // up below.
  auto hook = Hook::read(R"(["e","o","p",{"id":"1","title":"T","starts_at":"s","ends_at":"x"}])");
  // The checks below dereference the result, so the test has to stop here if nothing was read.
  ASSERT_TRUE(hook);
  EXPECT_EQ(hook->event_id, "e");
  EXPECT_EQ(hook->owner_id, "o");
  EXPECT_EQ(hook->provider, "p");
  EXPECT_EQ(hook->event.id, "1");
  EXPECT_EQ(hook->event.title, "T");
  EXPECT_EQ(hook->event.starts_at, "s");
  EXPECT_EQ(hook->event.ends_at, "x");
}

TEST(RecordReader, BridgeAnswer) {
  // The closing brace is left off on purpose: a case appends further members, such as
  // ,"all_day":null, and then closes the object itself.
  const std::string item =
      R"({"id":"1","title":"T","starts_at":"2024-05-10T12:00:00Z","ends_at":"2024-05-10T13:00:00Z")";
  struct Case {
    const char* why;
    std::string body;
    bool reads;
  };
  // Being optional does not mean that null is accepted. Sources, all_day and attendees may be left
  // out, yet a null for any of them refuses the answer, while a null location reads as absent. An
  // item in its array form may stop after its fourth entry, the end, because what follows is
  // optional. The times "s" and "e" in that case show that their text is not checked here.
  const Case cases[] = {
      {"the smallest answer", R"({"events": []})", true},
      {"no events", "{}", false},
      {"sources without events", R"({"sources": []})", false},
      {"events null", R"({"events": null})", false},
      {"events repeated", R"({"events": [], "events": []})", false},
      {"sources null", R"({"events": [], "sources": null})", false},
      {"a source without title", R"({"events": [], "sources": [{}]})", false},
      {"a null element of a list", R"({"events": [null]})", false},
      {"all_day null", R"({"events": [)" + item + R"(,"all_day":null}]})", false},
      {"all_day as a text", R"({"events": [)" + item + R"(,"all_day":"true"}]})", false},
      {"attendees null", R"({"events": [)" + item + R"(,"attendees":null}]})", false},
      {"attendees as an object", R"({"events": [)" + item + R"(,"attendees":{}}]})", false},
      {"an attendee without name", R"({"events": [)" + item + R"(,"attendees":[{"email":"a@b.c"}]}]})", false},
      {"location null is absent", R"({"events": [)" + item + R"(,"location":null}]})", true},
      {"an id as a number", R"({"events": [{"id":1,"title":"T","starts_at":"s","ends_at":"e"}]})", false},
      {"other names for start and end", R"({"events": [{"id":"1","title":"T","start":"s","end":"e"}]})", false},
      {"extra members are ignored", R"({"events": [)" + item + R"(,"organizer":{"x":1},"provider":"mac"}]})", true},
      {"the answer in its array form", R"([[]])", true},
      {"the answer in its array form with sources", R"([[], [{"title":"A"}]])", true},
      {"the answer's array form longer than the answer", R"([[], [], 1])", false},
      {"an item in its array form stopping after its end", R"({"events": [["1","T","s","e"]]})", true},
      {"an item in its array form stopping before its end", R"({"events": [["1","T","s"]]})", false},
  };
  for (const Case& c : cases) {
    auto r = parse_bridge(c.body);
    EXPECT_EQ(r.has_value(), c.reads) << c.why << ": " << c.body;
    if (!r) {
      // The refused shapes share one message, compared byte for byte, so rewording it in the
      // parser means changing it here as well.
      EXPECT_EQ(r.error().message, "O calendário do Mac devolveu um formato inesperado.");
      EXPECT_EQ(r.error().kind, outbound::ProviderErrorKind::Permanent);
      // The parser works from the body alone and has no HTTP status to report, so the field must
      // stay empty.
      EXPECT_FALSE(r.error().status);
    }
  }
}

}  // namespace
