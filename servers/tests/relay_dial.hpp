// A relay client's whole dial, as the tests of the relay server make it: a connection to the
// relay at `url` (trusting `tls`) that authenticates with a key of its own and has its ping
// answered. "ok", or what failed. Drives an io_context of its own (at most 60 s); a thread that
// has entered a network namespace dials there.
#pragma once

#include <memory>
#include <string>

#include "pellok_http/ca_roots.hpp"

namespace servers {

std::string relay_dial(const std::string& url, std::shared_ptr<const pellok_http::TlsClientConfig> tls);

}  // namespace servers
