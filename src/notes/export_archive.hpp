// The folder archive: the owner's notes, or one folder's, as an uncompressed tar archive of their
// Markdown exports (export.hpp), with the open tasks' calendar beside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/auth.hpp"
#include "core/store.hpp"
#include "notes/export.hpp"

namespace exports {

// The size of a tar block; headers, data fills and the end of the archive are made of them.
inline constexpr std::size_t kTarBlock = 512;

// Appends one regular file to a ustar archive: the 512-byte header (mode 0644, owner 0, the
// size and `mtime` in octal, the checksum), the data and zero bytes up to the next block. A path
// of at most 100 bytes stands whole in the name field; a longer one is split at its last "/"
// into the prefix and name fields when both parts fit (155 and 100 bytes), else cut to 100 bytes.
void tar_entry(std::string& archive, std::string_view path, std::string_view data, std::int64_t mtime);

// The owner's notes as an uncompressed tar archive named "{dir}.tar": one Markdown file per
// meeting not being deleted (archived ones included), oldest first, as "{dir}/{date}-{stem}.md"
// ("-2", "-3"... before ".md" when taken), and, for the whole collection only, "{dir}/tarefas.ics"
// when some open task has a due date; dates in the session's zone, dir "tallyroom-{date}" or
// "tallyroom-{folder}-{date}". With a folder id: NotFound unless it is one of the owner's folders.
// Any meeting that cannot be exported ends the whole export with its error.
base::Result<File> archive_of(core::Store store, const core::Session& session,
                              std::optional<std::string_view> folder_id);

}  // namespace exports
