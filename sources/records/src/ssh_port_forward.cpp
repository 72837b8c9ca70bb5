/*
 * Reads, writes and hashes a list of SSH port forwards without losing elements it cannot
 * interpret. Such elements are kept as PreservedJSON in a second list and written back after the
 * readable ones.
 */
#include "records/ssh_port_forward.hpp"

#include <boost/json/array.hpp>

namespace records {

void SSHPortForward::hash(Hasher& h) const {
  h.bytes(std::string_view(reinterpret_cast<const char*>(id.data), sizeof id.data));
  h.enumeration(kind);
  h.integer(port);
  h.text(destinationHost);
  h.integer(destinationPort);
}

void SSHPortForwardList::hash(Hasher& h) const {
  // Each list is preceded by its size, which marks where the forwards end and the unrecognized
  // elements begin.
  h.integer(static_cast<std::int64_t>(forwards.size()));
  for (const auto& f : forwards) f.hash(h);
  h.integer(static_cast<std::int64_t>(unrecognized.size()));
  for (const auto& u : unrecognized) u.hash(h);
}

diagnostics::Result<SSHPortForwardList> JsonCoding<SSHPortForwardList>::read(const boost::json::value& v,
                                                                             const CodingPath& at) {
  const auto* a = v.if_array();
  // Only a value that is not an array fails the whole read; a bad element does not.
  if (a == nullptr) return json_error::typeMismatch(at, "an array", v);
  SSHPortForwardList out;
  for (std::size_t i = 0; i < a->size(); ++i) {
    // Judged by its JSON value: a failure only sends the element to the kept ones.
    auto forward = JsonCoding<SSHPortForward>::read((*a)[i], at.index(i));
    if (forward) {
      out.forwards.push_back(std::move(*forward));
    } else {
      out.unrecognized.push_back(PreservedJSON::from((*a)[i]));
    }
  }
  return out;
}

boost::json::value JsonCoding<SSHPortForwardList>::write(const SSHPortForwardList& list) {
  boost::json::array a;
  a.reserve(list.forwards.size() + list.unrecognized.size());
  // Order across the two lists is not kept: forwards A and B around an unreadable X are read from
  // A, X, B and written as A, B, X. Within each list the order stays.
  for (const auto& f : list.forwards) a.push_back(JsonCoding<SSHPortForward>::write(f));
  for (const auto& u : list.unrecognized) a.push_back(u.to_json());
  return a;
}

}  // namespace records
