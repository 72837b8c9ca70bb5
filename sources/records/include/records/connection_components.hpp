#pragma once
// The parts of a saved connection's address, one record per protocol: host, an
// optional port and an optional user name (and, for file transfer, the remote
// folder to open first). Plain values: nothing is checked on construction, an
// empty user name differs from none, and texts compare (and hash) by their NFC
// form.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace records {

struct SSHConnectionComponents {
  std::string host;
  std::optional<std::int64_t> port;
  std::optional<std::string> username;
  friend bool operator==(const SSHConnectionComponents& a, const SSHConnectionComponents& b);
};

struct VNCConnectionComponents {
  std::string host;
  std::optional<std::int64_t> port;
  std::optional<std::string> username;
  friend bool operator==(const VNCConnectionComponents& a, const VNCConnectionComponents& b);
};

struct RDPConnectionComponents {
  std::string host;
  std::optional<std::int64_t> port;
  std::optional<std::string> username;
  friend bool operator==(const RDPConnectionComponents& a, const RDPConnectionComponents& b);
};

struct SFTPConnectionComponents {
  std::string defaultRemotePath;
  std::string host;
  std::optional<std::int64_t> port;
  std::optional<std::string> username;
  friend bool operator==(const SFTPConnectionComponents& a, const SFTPConnectionComponents& b);
};

std::size_t hashValue(const SSHConnectionComponents& c);
std::size_t hashValue(const VNCConnectionComponents& c);
std::size_t hashValue(const RDPConnectionComponents& c);
std::size_t hashValue(const SFTPConnectionComponents& c);

}  // namespace records

template <>
struct std::hash<records::SSHConnectionComponents> {
  std::size_t operator()(const records::SSHConnectionComponents& c) const { return records::hashValue(c); }
};
template <>
struct std::hash<records::VNCConnectionComponents> {
  std::size_t operator()(const records::VNCConnectionComponents& c) const { return records::hashValue(c); }
};
template <>
struct std::hash<records::RDPConnectionComponents> {
  std::size_t operator()(const records::RDPConnectionComponents& c) const { return records::hashValue(c); }
};
template <>
struct std::hash<records::SFTPConnectionComponents> {
  std::size_t operator()(const records::SFTPConnectionComponents& c) const { return records::hashValue(c); }
};
