/*
 * Gives the four connection component types equality and a hash built on host, port and username.
 * Shared templates do the work, and SFTP adds its default remote path to both. Equality and hash
 * draw on the same fields and must go on doing so, since equal values need equal hashes in a
 * hashed container.
 */
#include "records/connection_components.hpp"

#include "records/hashing.hpp"
#include "records/values.hpp"

namespace records {

namespace {

template <class C>
bool host_port_user_equal(const C& a, const C& b) {
  return text_equal(a.host, b.host) && a.port == b.port && optional_text_equal(a.username, b.username);
}

// Feeds a caller's Hasher instead of returning a value, so SFTP can put its path in first and go
// on with the shared fields.
template <class C>
void feed_host_port_user(Hasher& h, const C& c) {
  h.text(c.host);
  h.optional(c.port, [&](std::int64_t p) { h.integer(p); });
  h.optional(c.username, [&](const std::string& u) { h.text(u); });
}

template <class C>
std::size_t hash_host_port_user(const C& c) {
  Hasher h;
  feed_host_port_user(h, c);
  return h.value();
}

}  // namespace

bool operator==(const SSHConnectionComponents& a, const SSHConnectionComponents& b) { return host_port_user_equal(a, b); }
bool operator==(const VNCConnectionComponents& a, const VNCConnectionComponents& b) { return host_port_user_equal(a, b); }
bool operator==(const RDPConnectionComponents& a, const RDPConnectionComponents& b) { return host_port_user_equal(a, b); }
bool operator==(const SFTPConnectionComponents& a, const SFTPConnectionComponents& b) {
  return text_equal(a.defaultRemotePath, b.defaultRemotePath) && host_port_user_equal(a, b);
}

std::size_t hashValue(const SSHConnectionComponents& c) { return hash_host_port_user(c); }
std::size_t hashValue(const VNCConnectionComponents& c) { return hash_host_port_user(c); }
std::size_t hashValue(const RDPConnectionComponents& c) { return hash_host_port_user(c); }
std::size_t hashValue(const SFTPConnectionComponents& c) {
  Hasher h;
  h.text(c.defaultRemotePath);
  feed_host_port_user(h, c);
  return h.value();
}

}  // namespace records
