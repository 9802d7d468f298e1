// Calendar settings and the one shape of a calendar event inside the server.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/http.hpp"
#include "domain/time.hpp"

namespace adapters::calendar {

struct EventAttendee {
  std::string name;
  std::optional<std::string> email;
};

// One normalised calendar event.
struct CalendarEvent {
  std::string id;
  std::string title;
  std::string description;
  std::vector<EventAttendee> attendees;
  std::string location;
  std::string calendar;
  std::optional<std::string> time_zone;
  std::optional<std::string> meeting_link;
  domain::time::Instant starts_at;
  domain::time::Instant ends_at;
  bool all_day = false;

  // An event with only a time span; an end before the start is raised to the start.
  static CalendarEvent timed(std::string id, std::string title, domain::time::Instant start, domain::time::Instant end);
};

struct GoogleCalendar {
  std::string auth_url;
  std::string token_url;
  std::string api_base;
  std::string redirect_uri;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::chrono::milliseconds timeout{10000};
  HttpClient client;
};

struct MicrosoftCalendar {
  std::string authority;
  std::string graph_base;
  std::string redirect_uri;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::chrono::milliseconds timeout{10000};
  HttpClient client;
};

struct Bridge {
  std::string url;
  std::optional<std::string> token;
  std::chrono::milliseconds timeout{10000};
  HttpClient client;
};

struct CalendarSettings {
  GoogleCalendar google;
  MicrosoftCalendar microsoft;
  std::optional<Bridge> bridge;
  std::chrono::milliseconds long_timeout{15000};
  bool allow_private = false;
  bool demo = false;
};

}  // namespace adapters::calendar
