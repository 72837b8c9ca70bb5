#pragma once
// Entries written to the systemd journal in its native datagram protocol, on a socket of our
// own, so that a process that logs needs no library beyond the C library for it.

#include <span>
#include <string>
#include <string_view>

namespace diagnostics::journal {

// One field of an entry: a key of capital letters, digits and underscores (not starting with an
// underscore, which the journal keeps for the fields it adds) and its value, any bytes.
struct Field {
  std::string_view key;
  std::string_view value;
};

// The entry as one datagram: KEY=value lines, and for a value that holds a newline, the key, a
// newline, the value's length as 64-bit little-endian, the value and a newline.
std::string encode(std::span<const Field> fields);

// Sends one entry to the journal listening at `socket_path`. An entry too large for a datagram
// goes as a sealed memory file passed over the socket, as the journal expects. False when it did
// not get there (no journal, or the socket refused it); the caller writes it elsewhere.
bool send(std::span<const Field> fields, const char* socket_path);

}  // namespace diagnostics::journal
