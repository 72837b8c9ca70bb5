// Engine objects made without a peer endpoint, through the exports: every
// operation checks its arguments in its own order before it dials anything;
// with good arguments it then fails to connect.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "admission.hpp"
#include "ambrel_core/ffi.h"
#include "buffers.hpp"
#include "crypto/ed25519.hpp"
#include "objects.hpp"

namespace ambrel_core {
namespace {

using test::buffer_of;
using test::record_code;
using test::take;

// Builds a new buffer on each call, so one Args can feed several operations.
EngineBuffer counted(const Bytes& b) {
  return buffer_of(test::counted(b));
}

EngineBuffer text(const std::string& t) {
  return test::text_buffer(t);
}

// The status of a future that must be ready at its first poll.
template <class Raw>
EngineCallStatus settle(std::uint64_t f, void (*poll)(uint64_t, EngineFutureContinuation, uint64_t),
                        Raw (*complete)(uint64_t, EngineCallStatus*), void (*free)(uint64_t)) {
  // The callback gets this local's address as an integer, so its answer has to arrive before the
  // function returns.
  std::vector<int> codes;
  poll(f, record_code, reinterpret_cast<uint64_t>(&codes));
  // Exactly one answer, and code 0 means ready. An operation that had started to wait would leave
  // the list empty or hold another code.
  EXPECT_EQ(codes, (std::vector<int>{0}));
  EngineCallStatus st{};
  // The result is dropped and only the status is kept. Its error buffer is passed on to the
  // caller, which reads it after the future is freed.
  complete(f, &st);
  free(f);
  return st;
}

// Poll, complete and free must come from the same result type as the operation's future, hence one
// wrapper for each type used here.
EngineCallStatus settle_void(std::uint64_t f) {
  return settle(f, ambrel_core_future_poll_void, ambrel_core_future_complete_void,
                ambrel_core_future_free_void);
}
EngineCallStatus settle_buffer(std::uint64_t f) {
  return settle(f, ambrel_core_future_poll_buffer, ambrel_core_future_complete_buffer,
                ambrel_core_future_free_buffer);
}
EngineCallStatus settle_i32(std::uint64_t f) {
  return settle(f, ambrel_core_future_poll_i32, ambrel_core_future_complete_i32, ambrel_core_future_free_i32);
}

// The expected errors begin with a four-byte number, high byte first. Some carry more after it,
// and the comparison covers the whole buffer.
const Bytes kInvalidKey{0, 0, 0, 1};
const Bytes kInvalidCode{0, 0, 0, 6, 0, 0, 0, 5};
const Bytes kMediaUnavailable{0, 0, 0, 8};
// Compared byte for byte as part of the connect failure, so it has to match the engine's message
// exactly.
const std::string kNoEndpoint = "this engine object has no peer endpoint";
// Assigned as strings, not as literals: docs/compiler-notes.md, "`-Wrestrict`
// on assigning a string literal to a string whose value is known".
const std::string kNotACode = "x";
// Has the right length and grouping, so only the alphabet check can refuse it.
const std::string kZeroInCode = "ybnd-rfg8-ejkm-cpq0";

// Sized once, not grown from a brace list:
// docs/compiler-notes.md, "`-Warray-bounds` on `vector::insert` of a range after a few `push_back`s".
Bytes connect_failure() {
  // Four bytes for the error number, four for the text length, then the text. The message has 39
  // characters, so the buffer has 47 bytes and byte 7 holds 39; a single length byte is enough up
  // to 255.
  Bytes out(8 + kNoEndpoint.size());
  out[3] = 3;
  out[7] = static_cast<std::uint8_t>(kNoEndpoint.size());
  std::copy(kNoEndpoint.begin(), kNoEndpoint.end(), out.begin() + 8);
  return out;
}

// The defaults are arguments that pass the checks, so a case has to change only what it is about.
// An operation reads just the fields it needs.
struct Args {
  // Has no usable default: it must be a real public key, which the test derives.
  Bytes host;
  Bytes group = Bytes(32, 2);
  std::string code = "ybnd-rfg8-ejkm-cpqx";
  Bytes other = Bytes(32, 3);  // a guest key or an invite id
  std::uint8_t flows = 1;
};

TEST(OfflineTest, MethodsCheckTheirArgumentsInOrderThenFailToConnect) {
  Key not_a_point{};
  // Tries first bytes in turn until the engine's own check refuses the key. About half of all
  // encodings match no curve point, so this ends quickly. The key keeps its 32 bytes, so it is
  // refused for its value and not for its length.
  for (int b = 2; b < 256 && admission::valid_public_key(not_a_point); ++b)
    not_a_point[0] = static_cast<std::uint8_t>(b);
  const auto host_key = crypto::ed25519_public_key(Key{});
  const Args good{Bytes(host_key.begin(), host_key.end())};
  // Changes a copy, so good stays intact and each case differs from it only where it says so.
  auto with = [&](const std::function<void(Args&)>& change) {
    Args a = good;
    change(a);
    return a;
  };
  const Args short_host = with([](Args& a) { a.host.pop_back(); });
  const Args off_curve = with([&](Args& a) { a.host.assign(not_a_point.begin(), not_a_point.end()); });
  const Args short_group = with([](Args& a) { a.group.pop_back(); });
  const Args no_code = with([](Args& a) { a.code = kZeroInCode; });
  // One byte too long, not too short: the length must be exactly 32.
  const Args short_other = with([](Args& a) { a.other.resize(33); });

  const auto client = make_offline_client(Key{});
  EngineCallStatus st{};
  // Each call is given its own clone, while the original handle is kept for the free at the end.
  auto self = [&] { return ambrel_core_client_clone(client, &st); };
  using Call = std::function<EngineCallStatus(const Args&)>;
  const Call create = [&](const Args& a) {
    // The two literal buffers are a list of one two-byte entry, 22, and an absent value. They stay
    // the same in all the create cases, so the outcome depends on the other arguments.
    return settle_void(ambrel_core_client_create_invite(self(), counted(a.host), counted(a.group),
                                                        text(a.code), buffer_of({0, 0, 0, 1, 0, 22}),
                                                        buffer_of({0})));
  };
  const Call cancel = [&](const Args& a) {
    return settle_void(
        ambrel_core_client_cancel_invite(self(), counted(a.host), counted(a.group), text(a.code)));
  };
  const Call remove_invite = [&](const Args& a) {
    return settle_void(
        ambrel_core_client_remove_invite(self(), counted(a.host), counted(a.group), counted(a.other)));
  };
  const Call remove_guest = [&](const Args& a) {
    return settle_void(
        ambrel_core_client_remove_guest(self(), counted(a.host), counted(a.group), counted(a.other)));
  };
  const Call people = [&](const Args& a) {
    return settle_buffer(ambrel_core_client_people(self(), counted(a.host), counted(a.group)));
  };
  const Call retire = [&](const Args& a) {
    // The good case gets as far as the connect failure with these 96 filler bytes, so their
    // content is not refused before dialing.
    return settle_void(ambrel_core_client_deliver_retirement(self(), counted(a.host), counted(Bytes(96, 1))));
  };
  const Call inspect = [&](const Args& a) {
    return settle_buffer(ambrel_core_client_inspect_invite(self(), counted(a.host), text(a.code)));
  };
  const Call redeem = [&](const Args& a) {
    // The group field also serves as the key that follows the code here, so the short group case
    // tests that argument.
    return settle_buffer(ambrel_core_client_redeem_invite(self(), counted(a.host), text(a.code),
                                                          counted(a.group), text("Ana")));
  };
  const Call stream = [&](const Args& a) {
    return settle_i32(ambrel_core_client_open_stream(self(), counted(a.host), 22, counted(a.group)));
  };
  const Call media = [&](const Args& a) {
    return settle_buffer(
        ambrel_core_client_open_media_session(self(), counted(a.host), 5900, counted(a.group), a.flows));
  };

  const struct {
    std::string name;
    // Refers to one of the Call locals above, which outlive the table.
    const Call& call;
    Args args;
    Bytes error;
  } cases[] = {
      {"create", create, good, connect_failure()},
      {"create, short group before no code", create, with([](Args& a) {
         // With two bad arguments, the error tells which was checked first. Here the group wins
         // over the code, and in the next case the code wins over the host, so create checks
         // group, code, host.
         a.group.pop_back();
         a.code = kNotACode;
       }),
       kInvalidKey},
      {"create, no code before short host", create, with([](Args& a) {
         a.code = kNotACode;
         a.host.pop_back();
       }),
       kInvalidCode},
      {"create, off-curve host", create, off_curve, kInvalidKey},
      {"cancel", cancel, good, connect_failure()},
      {"cancel, no code before short group", cancel, with([](Args& a) {
         // Cancel differs from create: the code is checked before the group.
         a.code = kNotACode;
         a.group.pop_back();
       }),
       kInvalidCode},
      {"cancel, short host", cancel, short_host, kInvalidKey},
      {"remove invite", remove_invite, good, connect_failure()},
      {"remove invite, 33-byte id", remove_invite, short_other, kInvalidKey},
      {"remove invite, off-curve host", remove_invite, off_curve, kInvalidKey},
      {"remove guest", remove_guest, good, connect_failure()},
      {"remove guest, 33-byte guest", remove_guest, short_other, kInvalidKey},
      {"remove guest, short group", remove_guest, short_group, kInvalidKey},
      {"people", people, good, connect_failure()},
      {"people, short group", people, short_group, kInvalidKey},
      {"people, off-curve host", people, off_curve, kInvalidKey},
      {"retirement", retire, good, connect_failure()},
      {"retirement, short host", retire, short_host, kInvalidKey},
      {"inspect", inspect, good, connect_failure()},
      {"inspect, no code", inspect, no_code, kInvalidCode},
      {"inspect, short host before no code", inspect, with([](Args& a) {
         // Inspect checks the host before the code, the reverse of create.
         a.host.pop_back();
         a.code = kNotACode;
       }),
       kInvalidKey},
      {"redeem", redeem, good, connect_failure()},
      {"redeem, no code", redeem, no_code, kInvalidCode},
      {"redeem, short group", redeem, short_group, kInvalidKey},
      {"stream", stream, good, connect_failure()},
      {"stream, off-curve host", stream, off_curve, kInvalidKey},
      {"stream, short group", stream, short_group, kInvalidKey},
      {"media", media, good, connect_failure()},
      {"media, no flows", media, with([](Args& a) { a.flows = 0; }), kMediaUnavailable},
      {"media, four flows", media, with([](Args& a) { a.flows = 4; }), kMediaUnavailable},
      {"media, short host before four flows", media, with([](Args& a) {
         // The host key is checked before the flow count, so the key error hides the media one.
         a.host.pop_back();
         a.flows = 4;
       }),
       kInvalidKey},
  };
  for (const auto& c : cases) {
    const auto status = c.call(c.args);
    // Stops here on any other code, because the buffer is compared as an error only when the call
    // reported one.
    ASSERT_EQ(status.code, 1) << c.name;
    EXPECT_EQ(take(status.error_buf), c.error) << c.name;
  }
  ambrel_core_client_free(client, &st);
  EXPECT_EQ(st.code, 0);
}

}  // namespace
}  // namespace ambrel_core
