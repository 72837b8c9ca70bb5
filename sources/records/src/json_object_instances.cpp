// The JSON-coded types of the schema: their coding and equality are compiled
// here, once.

#include "json_object_operations.hpp"
#include "records/rdp_connection_draft.hpp"
#include "records/sftp_connection_draft.hpp"
#include "records/ssh_connection_draft.hpp"
#include "records/ssh_port_forward.hpp"
#include "records/vnc_connection_draft.hpp"
#include "records/vnc_display_region.hpp"
#include "records/vnc_high_performance_settings.hpp"

namespace records {

template const JsonObjectOperations& jsonObjectOperations<SSHConnectionDraft>();
template const JsonObjectOperations& jsonObjectOperations<SFTPConnectionDraft>();
template const JsonObjectOperations& jsonObjectOperations<RDPConnectionDraft>();
template const JsonObjectOperations& jsonObjectOperations<VNCConnectionDraft>();
template const JsonObjectOperations& jsonObjectOperations<SSHPortForward>();
template const JsonObjectOperations& jsonObjectOperations<VNCSavedDisplayRegion>();
template const JsonObjectOperations& jsonObjectOperations<VNCHighPerformanceSettings>();

}  // namespace records
