// The saved connections' tables. Their row operations are compiled here, once,
// a few tables a unit so that builds spread them.

#include "records/connection_record.hpp"
#include "records/ssh_connection_record.hpp"
#include "records/sftp_connection_record.hpp"
#include "records/rdp_connection_record.hpp"
#include "records/rdp_defaults_record.hpp"
#include "records/vnc_connection_record.hpp"
#include "records/vnc_defaults_record.hpp"
#include "table_operations.hpp"

namespace records {

RECORDS_TABLE_OPERATIONS(ConnectionRecord);
RECORDS_TABLE_OPERATIONS(SSHConnectionRecord);
RECORDS_TABLE_OPERATIONS(SFTPConnectionRecord);
RECORDS_TABLE_OPERATIONS(RDPConnectionRecord);
RECORDS_TABLE_OPERATIONS(RDPDefaultsRecord);
RECORDS_TABLE_OPERATIONS(VNCConnectionRecord);
RECORDS_TABLE_OPERATIONS(VNCDefaultsRecord);

}  // namespace records
