#pragma once
// The port forwards of a saved secure-shell connection, and the column value
// that keeps them with the stored elements this version cannot read.
//
// SSHPortForward as JSON: an object with "id" (UUID text, written in capital
// letters, read in either case), "kind" ("local", "remote" or "dynamic",
// exactly), "port", "destinationHost" and "destinationPort"; all five required,
// further keys ignored (and so not written back).
//
// SSHPortForwardList as JSON (the column "portForwards"): one array, every
// forward first, in order, then every unrecognised element, in order. Reading
// takes each element that reads as a forward into `forwards` and keeps every
// other element, as its JSON value, in `unrecognized`, so rewriting the column
// loses nothing another version stored. Text that is not an array fails.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "records/hashing.hpp"
#include "records/json_coding.hpp"
#include "records/preserved_json.hpp"

namespace records {

struct SSHPortForward {
  /// Which side listens, and how the destination is chosen.
  enum class Kind {
    Local,    ///< this machine listens; the server connects onward
    Remote,   ///< the server listens; this machine connects onward
    Dynamic,  ///< this machine listens; the destination is chosen per connection
  };

  Uuid id{};
  Kind kind = Kind::Local;
  std::int64_t port = 0;  ///< where the forward listens
  std::string destinationHost;
  std::int64_t destinationPort = 0;

  static constexpr auto keys() {
    return std::tuple{key("id", &SSHPortForward::id), key("kind", &SSHPortForward::kind),
                      key("port", &SSHPortForward::port), key("destinationHost", &SSHPortForward::destinationHost),
                      key("destinationPort", &SSHPortForward::destinationPort)};
  }
  friend bool operator==(const SSHPortForward& a, const SSHPortForward& b) { return fields_equal(a, b); }
  void hash(Hasher& h) const;
};

template <>
struct EnumCases<SSHPortForward::Kind> {
  static constexpr std::array cases{EnumCase<SSHPortForward::Kind>{SSHPortForward::Kind::Local, "local"},
                                    EnumCase<SSHPortForward::Kind>{SSHPortForward::Kind::Remote, "remote"},
                                    EnumCase<SSHPortForward::Kind>{SSHPortForward::Kind::Dynamic, "dynamic"}};
};

struct SSHPortForwardList {
  std::vector<SSHPortForward> forwards;
  std::vector<PreservedJSON> unrecognized;

  friend bool operator==(const SSHPortForwardList&, const SSHPortForwardList&) = default;
  void hash(Hasher& h) const;
};

template <>
struct JsonCoding<SSHPortForwardList> {
  static diagnostics::Result<SSHPortForwardList> read(const boost::json::value& v, const CodingPath& at);
  static boost::json::value write(const SSHPortForwardList& list);
};

}  // namespace records
