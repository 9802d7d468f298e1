// Adding a published iCalendar feed or a CalDAV account as a calendar connection. The address
// is proven to work before anything is stored; the address and the credentials are stored
// sealed, and never written to a log, an error text or an audit row.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "calendars/calendars.hpp"
#include "core/auth.hpp"
#include "outbound/guarded_fetch.hpp"
#include "providers/calendar/events.hpp"

namespace calendars {

// The add form as posted; a field the form does not carry is the empty text.
struct NewConnection {
  std::string kind;      // "ics" or "caldav"
  std::string label;     // the name in the agenda
  std::string address;   // the feed link or the CalDAV server address
  std::string username;  // CalDAV only
  std::string password;  // CalDAV only
};

// Checks the form (at most 20 connections per owner, the kind, the address, no duplicate, the
// CalDAV user name and password, the label), reads the feed or discovers the account's event
// calendars through the guarded fetch of the server's calendar settings, and inserts the
// connection with its next free colour and the audit row "calendar.connected". Returns the new
// connection's id. Refusals of the form are Invalid; a feed or account that does not work is the
// Conflict of `provider_problem`. Takes the database lock only before and after the network
// checks, never across them.
base::Result<std::string> add_connection(Calendars calendars, const core::Session& session, const NewConnection& form);

// The plaintext of `collections_cipher`: a compact JSON array of {"name", "url"} objects in
// discovery order. Internal with the serialiser's message when a text cannot be written.
base::Result<std::string> collections_json(const std::vector<providers::calendar::Collection>& found);

}  // namespace calendars
