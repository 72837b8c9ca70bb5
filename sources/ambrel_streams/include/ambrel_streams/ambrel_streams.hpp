// Opening a connection to one port of a host: the application gets local
// socket descriptors to use in its place (they belong to the caller). The
// live value belongs to the hosting side, which registers it. Test value:
// each operation reports "Unimplemented: 'AmbrelStreamsClient.<name>'" and
// fails.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "ambrel_address/ambrel_address.hpp"
#include "runtime/task.hpp"

namespace ambrel_streams {

using ambrel_address::AmbrelAddress;

/// The local ends of a media session: its stream and one descriptor per flow.
struct AmbrelMediaStreams {
  std::int32_t stream = -1;
  std::vector<std::int32_t> flows;
  bool operator==(const AmbrelMediaStreams&) const = default;
};

/// Why opening failed. Other failures (the engine's, the keychain's) pass on
/// unchanged.
class AmbrelStreamError : public std::exception {
 public:
  enum class Case { KeyNotReceived, SignedOut, Unreachable, MediaUnavailable };
  explicit AmbrelStreamError(Case c) : case_(c) {}
  Case kind() const { return case_; }
  const char* what() const noexcept override;
  bool operator==(const AmbrelStreamError& o) const { return case_ == o.case_; }

 private:
  Case case_;
};

struct AmbrelStreamsClient {
  static constexpr std::string_view dependency_key = "AmbrelStreamsClient";
  static AmbrelStreamsClient live_value();
  static AmbrelStreamsClient test_value();

  std::function<runtime::Awaitable<std::int32_t>(AmbrelAddress host, std::uint16_t port)> open;
  std::function<runtime::Awaitable<AmbrelMediaStreams>(AmbrelAddress host, std::uint16_t port, std::uint8_t flows)>
      openMedia;
};

}  // namespace ambrel_streams
