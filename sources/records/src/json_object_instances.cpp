// The JSON-coded types of the schema: their coding and equality are compiled
// here, once.

#include "json_object_operations.hpp"
#include "records/rdp_connection_form.hpp"
#include "records/sftp_connection_form.hpp"
#include "records/ssh_connection_form.hpp"
#include "records/ssh_port_forward.hpp"
#include "records/vnc_connection_form.hpp"
#include "records/vnc_display_region.hpp"
#include "records/vnc_high_performance_settings.hpp"

namespace records {

// Each of these lines makes the compiler emit one type's read, write and equality functions,
// together with the static table that holds them. The type must be complete here, since the
// templates expand its keys(). A type used elsewhere without a line here would fail at link time.
template const JsonObjectOperations& jsonObjectOperations<SSHConnectionForm>();
template const JsonObjectOperations& jsonObjectOperations<SFTPConnectionForm>();
template const JsonObjectOperations& jsonObjectOperations<RDPConnectionForm>();
template const JsonObjectOperations& jsonObjectOperations<VNCConnectionForm>();
template const JsonObjectOperations& jsonObjectOperations<SSHPortForward>();
template const JsonObjectOperations& jsonObjectOperations<VNCSavedDisplayRegion>();
template const JsonObjectOperations& jsonObjectOperations<VNCHighPerformanceSettings>();

}  // namespace records
