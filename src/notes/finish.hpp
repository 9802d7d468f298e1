// The ways out of the review of a meeting: publishing the note into a folder and reopening it,
// retrying the failed step of a recorded meeting or keeping only the notes, and confirming a
// deletion. Each operation reads the clock once, then holds the connection lock for one
// transaction; a refusal leaves every row as it was.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "core/auth.hpp"
#include "core/meeting.hpp"
#include "core/notifier.hpp"
#include "core/store.hpp"

namespace review {

// Files the note into the owner's folder named `new_folder` (cleaned to one line; an existing one,
// archived or not, or a new one), or, when that name is blank, into the unarchived folder
// `folder_id`; moves the meeting from review to published and the note to published with
// published_at now; rebuilds the search row; audit "note.published". Invalid "Escolha uma das
// suas pastas, ou crie uma." without a usable folder, "O nome da pasta passa de 60 caracteres.",
// "A nota está vazia. Escreva algo antes de publicar." without sections, action items or rough
// notes; Conflict from the status rules.
base::Result<void> publish(core::Store store, const core::Session& session, std::string_view meeting_id,
                           std::string_view folder_id, std::string_view new_folder);

// Moves a published meeting back to review and its note to draft (published_at and the folder
// stay); audit "note.reopened". The search row is not rebuilt.
base::Result<void> reopen(core::Store store, const core::Session& session, std::string_view meeting_id);

// Requeues the meeting's failed transcription or summary job that failed last (same job, all its
// attempts again, due now), clears its chunks' errors, moves the meeting to processing with
// "Na fila de novo.", audit "processing.retried", then wakes the worker (`wake`). Conflict "Não há etapa
// falha para tentar de novo." without such a job, else the status rule's refusal.
base::Result<void> retry(core::Store store, core::Notifier& wake, const core::Session& session,
                         std::string_view meeting_id);

// Moves the meeting to review with only its notes (detail "Sem resumo: a transcrição falhou e
// você seguiu só com as notas.") and the note to draft, as the status rules allow.
base::Result<void> keep_notes_only(core::Store store, const core::Session& session, std::string_view meeting_id);

// Confirms a deletion with the title as typed: its one-line form must equal the stored title
// byte for byte (Invalid "Digite o título exatamente como aparece para confirmar." otherwise);
// then requests the deletion (jobs::request_deletion, as the owner) and wakes the worker (`wake`).
// Conflict "Pare a gravação antes de apagar." for a live meeting.
base::Result<void> delete_meeting(core::Store store, core::Notifier& wake, const core::Session& session,
                                  std::string_view meeting_id, std::string_view typed_title);

}  // namespace review
