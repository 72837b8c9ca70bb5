// The tables of credentials, known hosts, security and sync settings. Their row
// operations are compiled here, once, a few tables a unit so that builds spread them.

#include "records/credential_record.hpp"
#include "records/credential_mutation_intent_record.hpp"
#include "records/known_host_record.hpp"
#include "records/security_settings_record.hpp"
#include "records/sync_policy_record.hpp"
#include "table_operations.hpp"

namespace records {

RECORDS_TABLE_OPERATIONS(CredentialRecord);
RECORDS_TABLE_OPERATIONS(CredentialMutationIntentRecord);
RECORDS_TABLE_OPERATIONS(KnownHostRecord);
RECORDS_TABLE_OPERATIONS(SecuritySettingsRecord);
RECORDS_TABLE_OPERATIONS(SyncPolicyRecord);
RECORDS_TABLE_OPERATIONS(SyncCorpusAuthorizationRecord);

}  // namespace records
