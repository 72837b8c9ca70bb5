#pragma once
// The reason phrases of the statuses these servers answer with.

#include <string>

namespace servers {

// "Not Found" for 404, and so on; "Status" for one these servers never send.
[[nodiscard]] std::string reason_phrase(unsigned status);

}  // namespace servers
