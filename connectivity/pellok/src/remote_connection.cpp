#include "pellok/remote_connection.hpp"

namespace pellok {

// Out of line, so that the interface's virtual table is made once, with this unit.
RemoteConnection::~RemoteConnection() = default;

}  // namespace pellok
