// The mirrors and free functions against the engine library, as far as an
// engine without a peer endpoint answers them.
#include <gtest/gtest.h>

#include "ambrel_core_bindings/future.hpp"
#include "ambrel_core_bindings/objects.hpp"
#include "coroutine_harness/coroutine_harness.hpp"

namespace ambrel_core_bindings {
namespace {

Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The public key of the all-zero seed (RFC 8032 key derivation).
const Bytes kZeroSeedPublic = hex("3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");

template <class T>
std::optional<AmbrelError> declared_error(runtime::Awaitable<T> op) {
  boost::asio::io_context io;
  auto s = coroutine_harness::start(io, std::move(op));
  coroutine_harness::drive_for(io, std::chrono::milliseconds(0));
  for (int i = 0; i < 2000 && !s.done(); ++i) coroutine_harness::drive_for(io, std::chrono::milliseconds(5));
  if (!s.failed()) return std::nullopt;
  try {
    std::rethrow_exception(s.error());
  } catch (const AmbrelError& e) {
    return e;
  } catch (...) {
    return std::nullopt;
  }
}

template <class T>
auto value_of(runtime::Awaitable<T> op) {
  boost::asio::io_context io;
  return coroutine_harness::drive(io, std::move(op), std::chrono::seconds(10));
}

TEST(FreeFunctionsTest, SynchronousOnesAgreeWithTheKeys) {
  const Bytes zero(32, 0);
  EXPECT_EQ(public_key(zero), kZeroSeedPublic);
  const auto statement = retirement_statement(zero);
  ASSERT_EQ(statement.size(), 96u);
  EXPECT_EQ(Bytes(statement.begin(), statement.begin() + 32), kZeroSeedPublic);

  const auto invalid = AmbrelError::plain(AmbrelError::Case::InvalidKey);
  for (const Bytes& key : {Bytes{}, Bytes(31, 1), Bytes(33, 1)}) {
    SCOPED_TRACE(key.size());
    EXPECT_THROW(public_key(key), AmbrelError);
    try {
      retirement_statement(key);
      ADD_FAILURE();
    } catch (const AmbrelError& e) {
      EXPECT_EQ(e, invalid);
    }
  }
}

TEST(FreeFunctionsTest, AsynchronousOnesReachTheCaller) {
  EXPECT_FALSE(value_of(host_is_online(kZeroSeedPublic)));
  EXPECT_EQ(declared_error(host_is_online(Bytes(31, 0))), AmbrelError::plain(AmbrelError::Case::InvalidKey));
  EXPECT_EQ(declared_error(invite_host("")), AmbrelError::refused(ControlRefusal::Invalid));
}

TEST(MirrorsTest, BindReportsTheEnginesErrorOrBindsAnEndpoint) {
  const auto invalid = AmbrelError::plain(AmbrelError::Case::InvalidKey);
  EXPECT_EQ(declared_error(AmbrelClient::bind(Bytes(31, 0))), invalid);
  EXPECT_EQ(declared_error(AmbrelHost::bind(Bytes(33, 0))), invalid);
  // 32 bytes bind an endpoint (no deployment relays are named: the built-in
  // ones exist nowhere, so nothing leaves the machine) named by the key.
  auto client = value_of(AmbrelClient::bind(Bytes(32, 0)));
  EXPECT_EQ(client->id(), kZeroSeedPublic);
  value_of(client->close());
  auto host = value_of(AmbrelHost::bind(Bytes(32, 0)));
  EXPECT_EQ(host->id(), kZeroSeedPublic);
  value_of(host->close());
  EXPECT_EQ(continuation_handles().size(), 0u);
}

TEST(MirrorsTest, APlaceholderIsReleasedWithoutAnEngineCall) {
  // Releasing handle 0 through the engine would be refused and stop the process.
  { const AmbrelClient client{NoHandle{}}; }
  { const auto host = std::make_shared<AmbrelHost>(NoHandle{}); }
  SUCCEED();
}

TEST(MirrorsDeathTest, APlaceholderNeverReachesTheEngine) {
  const AmbrelClient client{NoHandle{}};
  EXPECT_DEATH(client.clone_handle(), "placeholder");
}

TEST(MirrorsDeathTest, AnOperationThatCannotFailStopsTheProcessWhenItDoes) {
  // A handle the engine never made: cloning it is refused.
  EXPECT_DEATH(AmbrelHost(0x5eed).id(), "failed, which it cannot");
}

}  // namespace
}  // namespace ambrel_core_bindings
