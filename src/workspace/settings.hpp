// What a person keeps across meetings: the data of the settings page, the preferences, the
// folders and the note templates. Every operation filters on the session's owner and takes the
// connection lock itself, only for its own statements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/auth.hpp"
#include "core/store.hpp"

namespace settings {

// ---- the settings page ----

struct TemplateRow {
  std::string id;
  std::string name;
  std::string sections;   // one heading per line
  std::int64_t uses = 0;  // the owner's meetings with it, not being deleted
};

struct FolderRow {
  std::string id;
  std::string name;
  bool archived = false;
  std::int64_t uses = 0;  // the owner's meetings in it, not being deleted
};

struct MeetingRow {
  std::string id;
  std::string title;
  std::string status;  // the stored status word
  std::string when;    // starts_at, else created_at, as stored
};

struct DeletionRow {
  std::string id;
  std::string state;  // "failed" or "retrying"
  std::optional<std::string> last_error;
};

// The data of the settings page; texts as stored (the page escapes them).
struct Overview {
  std::vector<TemplateRow> templates;   // by name
  std::vector<FolderRow> folders;       // active first, then archived, each by name
  std::int64_t external_calendars = 0;  // connections of kinds other than "device" and "demo"
  std::vector<MeetingRow> meetings;     // at most 100, neither deleting nor live, oldest start first
  std::vector<DeletionRow> deletions;   // delete_meeting jobs failed or retrying, latest update first
};

// The session owner's overview, read under one hold of the connection lock.
base::Result<Overview> overview(core::Store store, const core::Session& session);

// ---- preferences ----

// Stores the zone (trimmed IANA name), the audio-deletion flag and the retention (empty or
// "never": none; 7 to 3650 days) of the session's user, with the audit row "settings.updated"
// ("delete_audio=true retention=Some(30)"), both in one transaction. Invalid with the rules'
// texts (domain::settings), the zone checked first.
base::Result<void> save_preferences(core::Store store, const core::Session& session, std::string_view timezone,
                                    bool delete_audio, std::string_view retention_days);

// The first field of a preferences form that its checks refuse ("timezone", "retention_days"),
// or of a template form ("name", "sections"); empty when they pass. What a refused form puts the
// focus on.
std::string_view preferences_field_in_error(std::string_view timezone, std::string_view retention_days);
std::string_view template_field_in_error(std::string_view name, std::string_view sections);

// ---- folders ----

// Creates an active folder named by the text as one line (1 to 60 characters, "o nome da pasta").
// Conflict "Já existe uma pasta com esse nome." when the owner has one of that exact name.
base::Result<void> create_folder(core::Store store, const core::Session& session, std::string_view name);

// Renames the owner's folder (same rules as create_folder); NotFound for an unknown or foreign id.
base::Result<void> rename_folder(core::Store store, const core::Session& session, std::string_view folder_id,
                                 std::string_view name);

// Archives (at now, again when already archived) or unarchives the owner's folder; NotFound for
// an unknown or foreign id.
base::Result<void> archive_folder(core::Store store, const core::Session& session, std::string_view folder_id,
                                  bool archived);

// ---- note templates ----

inline constexpr std::int64_t kMaxTemplates = 30;

// Without an id creates a template (Invalid "Você chegou a 30 modelos. Apague um antes de criar
// outro." when the owner has 30), with one replaces name and sections of the owner's template
// (NotFound for an unknown or foreign id). Name: one line of 1 to 60 characters ("o nome do
// modelo"); sections: domain::settings::template_sections. Conflict "Já existe um modelo com esse
// nome." for a name the owner already uses on another template.
base::Result<void> save_template(core::Store store, const core::Session& session,
                                 std::optional<std::string_view> template_id, std::string_view name,
                                 std::string_view sections);

// Deletes the owner's template (meetings using it keep their notes and lose the link); NotFound
// for an unknown or foreign id.
base::Result<void> delete_template(core::Store store, const core::Session& session, std::string_view template_id);

}  // namespace settings
