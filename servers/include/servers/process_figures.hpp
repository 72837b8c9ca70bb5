#pragma once
// Figures of the server process itself, for its totals and for the tests' status lines, and the
// one limit it raises at start. Any thread.

#include <cstdint>
#include <optional>

namespace servers {

// The resident memory of this process, in KiB; 0 when the system does not say.
[[nodiscard]] std::uint64_t resident_kib();
// The processor time this process has used (user and system), in milliseconds.
[[nodiscard]] std::uint64_t cpu_ms();

// Raises the soft limit on open descriptors to the hard limit, since every connection takes
// one; the limit in force afterwards, or none when the system would not tell it.
std::optional<std::uint64_t> raise_descriptor_limit();

}  // namespace servers
