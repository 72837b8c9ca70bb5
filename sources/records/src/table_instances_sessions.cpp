// The tables of sessions, their history, transcripts and snippets. Their row
// operations are compiled here, once, a few tables a unit so that builds spread them.

#include "records/session_record.hpp"
#include "records/session_history.hpp"
#include "records/transcript_records.hpp"
#include "records/snippet_record.hpp"
#include "table_operations.hpp"

namespace records {

RECORDS_TABLE_OPERATIONS(SessionRecord);
RECORDS_TABLE_OPERATIONS(SessionHistoryEpochRecord);
RECORDS_TABLE_OPERATIONS(SessionHistoryDeletionRecord);
RECORDS_TABLE_OPERATIONS(TranscriptChunkRecord);
RECORDS_TABLE_OPERATIONS(TranscriptSearchRecord);
RECORDS_TABLE_OPERATIONS(SnippetRecord);

}  // namespace records
