// The engine boundary, exercised through the exported C functions.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <thread>

#include "admission.hpp"
#include "ambrel_core/contract.hpp"
#include "ambrel_core/ffi.h"
#include "buffers.hpp"
#include "crypto/ed25519.hpp"
#include "future.hpp"
#include "host_state.hpp"
#include "labels.hpp"
#include "objects.hpp"
#include "runtime.hpp"

namespace ambrel_core {
namespace {

using namespace std::chrono_literals;

using test::buffer_of;
using test::counted;
using test::take;
using test::text_of;

// Drives the engine through its exported C functions, together with some of the helpers behind
// them, and checks what an application gets back. Arguments go in as byte buffers with big-endian
// 32-bit counts, which the tests pass on and do not free; results and errors come out as buffers
// that take copies and frees. Status code 0 is success, 1 a declared error in lowered form, 2 a
// failed lift or bad buffer with a text, and 3 a future completed without a result to give. A
// future is made, polled with a recording callback until it reports 0, completed and freed.
TEST(BoundaryTest, ErrorLowering) {
  EXPECT_EQ(ffi::lower_error(AmbrelError::refused(ControlRefusal::RateLimited)).bytes().size(), 8u);
  const auto refused = ffi::lower_error(AmbrelError::refused(ControlRefusal::RateLimited));
  // Two big-endian 32-bit numbers: 6 selects the refusal variant and 4 is RateLimited within it. A
  // variant without a payload, such as invalid_key below, is its 4-byte tag alone.
  EXPECT_EQ(Bytes(refused.bytes().begin(), refused.bytes().end()), (Bytes{0, 0, 0, 6, 0, 0, 0, 4}));
  const auto invalid = ffi::lower_error(AmbrelError::invalid_key());
  EXPECT_EQ(Bytes(invalid.bytes().begin(), invalid.bytes().end()), (Bytes{0, 0, 0, 1}));
  const auto publish = ffi::lower_error(AmbrelError::publish("x"));
  // A text payload follows the tag with its own count, so "x" takes 4 + 4 + 1 = 9 bytes.
  EXPECT_EQ(Bytes(publish.bytes().begin(), publish.bytes().end()), (Bytes{0, 0, 0, 7, 0, 0, 0, 1, 'x'}));
  const auto media = ffi::lower_error(AmbrelError::media_unavailable());
  EXPECT_EQ(Bytes(media.bytes().begin(), media.bytes().end()), (Bytes{0, 0, 0, 8}));
}

TEST(BoundaryTest, BufferExports) {
  EngineCallStatus st{};
  // With length 0 a null pointer is accepted. The buffer that comes back has no capacity but still
  // a non-null data pointer, unlike the null data of a failed call.
  auto empty = ambrel_core_buffer_from_bytes({0, nullptr}, &st);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(empty.capacity, 0u);
  EXPECT_EQ(empty.length, 0u);
  EXPECT_NE(empty.data, nullptr);
  ambrel_core_buffer_free(empty, &st);
  EXPECT_EQ(st.code, 0);

  // A null pointer is refused as soon as the length claims bytes behind it. The error text is a
  // buffer of its own, so even a failure that is expected has to be taken.
  ambrel_core_buffer_from_bytes({5, nullptr}, &st);
  EXPECT_EQ(st.code, 2);
  take(st.error_buf);

  // The error buffer in st has just been freed. Clearing the status keeps the old code 2 and the
  // dead pointer from being mistaken for the next call's outcome.
  st = {};
  ambrel_core_buffer_from_bytes({-1, nullptr}, &st);
  ASSERT_EQ(st.code, 2);
  // rfind with position 0 matches at the very start or not at all, so this is a prefix check; the
  // rest of the text is left open.
  EXPECT_EQ(text_of(st.error_buf).rfind("bytes length negative or overflowed", 0), 0u);

  std::uint8_t byte = 0;
  // The fields are capacity, length and data. The first buffer claims 2 used bytes in a capacity
  // of 1, the second a capacity with no memory behind it. Both must be refused before any release,
  // since byte is a local variable and was never allocated by the engine.
  for (EngineBuffer bad : {EngineBuffer{1, 2, &byte}, EngineBuffer{1, 0, nullptr}}) {
    st = {};
    ambrel_core_buffer_free(bad, &st);
    EXPECT_EQ(st.code, 2);
    take(st.error_buf);
  }
  st = {};
  // A zeroed buffer is accepted, in contrast to {1, 0, nullptr} above: null data is fine as long
  // as no capacity is claimed.
  ambrel_core_buffer_free({0, 0, nullptr}, &st);
  EXPECT_EQ(st.code, 0);
}

TEST(BoundaryTest, LiftErrorsCarryTheirFixedTexts) {
  struct Case {
    Bytes arg;
    std::string message;  // empty: lifts
  };
  // The argument is a 32-bit count followed by the elements. {0, 0, 0, 0, 9} counts no elements
  // and leaves one byte over, hence a junk count of 1; {0, 0, 0} ends inside the count itself,
  // hence 3 < 4.
  const Case cases[] = {
      {{0, 0, 0, 0}, ""},
      {{0, 0, 0, 0, 9},
       "Failed to convert arg 'secret_key':\njunk data left in buffer after lifting (count: 1)"},
      {{0, 0, 0}, "Failed to convert arg 'secret_key':\nnot enough bytes remaining in buffer (3 < 4)"},
      // Elements are read one by one: the first missing byte fails.
      {{0, 0, 0, 5, 1}, "Failed to convert arg 'secret_key':\nnot enough bytes remaining in buffer (0 < 1)"},
  };
  for (const auto& c : cases) {
    EngineCallStatus st{};
    auto out = ambrel_core_func_public_key(buffer_of(c.arg), &st);
    if (c.message.empty()) {
      EXPECT_EQ(st.code, 1);  // lifted, then refused as a 0-byte key
      take(st.error_buf);
      continue;
    }
    // A failed lift returns null data, so there is no result to hand back and only the error
    // buffer needs freeing.
    EXPECT_EQ(out.data, nullptr);
    ASSERT_EQ(st.code, 2);
    EXPECT_EQ(text_of(st.error_buf), c.message);
  }
  // A negative count.
  EngineCallStatus st{};
  // Read as a signed 32-bit number these bytes are -1, which has to end as a lift error and never
  // as a size.
  ambrel_core_func_public_key(buffer_of({0xff, 0xff, 0xff, 0xff}), &st);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(text_of(st.error_buf).rfind("Failed to convert arg 'secret_key'", 0), 0u);

  // Optionals.
  EXPECT_THROW(ffi::lift_optional_u16(buffer_of({2, 0, 22})), ffi::LiftError);
  // EXPECT_THROW above checks only the type, so the same lift is repeated to read its message. The
  // two bytes after the tag would be a valid 22; the tag 2 alone is wrong.
  try {
    ffi::lift_optional_u16(buffer_of({2, 0, 22}));
  } catch (const ffi::LiftError& e) {
    EXPECT_EQ(e.message, "unexpected tag byte for Option");
  }
  try {
    ffi::lift_optional_u16(buffer_of({1, 0}));
    // Without this line a lift that wrongly succeeded would skip the catch block and the test
    // would pass.
    ADD_FAILURE();
  } catch (const ffi::LiftError& e) {
    EXPECT_EQ(e.message, "not enough bytes remaining in buffer (1 < 2)");
  }
  // Tag 1 announces a value, then 0x170c is read high byte first: 23 * 256 + 12 = 5900.
  EXPECT_EQ(ffi::lift_optional_u16(buffer_of({1, 0x17, 0x0c})), 5900);

  // A text is the whole buffer, taken as it comes: UTF-8 or not, with or without a zero byte.
  for (const Bytes& text : {Bytes{'M', 0xc3, 0xa4, 'c'}, Bytes{0xff, 0xfe, 0x00}, Bytes{'a', 0xc3},
                            Bytes{0xed, 0xa0, 0x80}, Bytes{}}) {
    // The expected string is built from a byte range, so the zero in {0xff, 0xfe, 0x00} is its
    // third character and does not end it. {'a', 0xc3} stops inside a two-byte sequence and {0xed,
    // 0xa0, 0x80} encodes a surrogate; neither is valid UTF-8.
    EXPECT_EQ(ffi::lift_text(buffer_of(text)), std::string(text.begin(), text.end()));
  }
}

// A text argument never fails to lift. A code that is not UTF-8 is a code that does not decode;
// a name that is not UTF-8, which the host would take for a malformed request, is refused the
// same way before anything is dialled.
TEST(BoundaryTest, TextThatIsNotUtf8IsNoCodeAndNoName) {
  // Variant 6 with refusal 5, Invalid: the same bytes that invite_host gives for the undecodable
  // code "no" further down.
  const Bytes refused_invalid{0, 0, 0, 6, 0, 0, 0, 5};
  const Bytes not_utf8{0xff, 0xfe, 0x00};
  const auto host_key = crypto::ed25519_public_key(Key{});
  // A method call uses up the handle it is given, so each call gets a clone and the original is
  // freed once at the end.
  const auto client = make_offline_client(Key{});
  EngineCallStatus st{};
  const struct {
    std::string name;
    std::uint64_t future;
  } cases[] = {
      {"invite_host", ambrel_core_func_invite_host(buffer_of(not_utf8))},
      {"inspect_invite", ambrel_core_client_inspect_invite(ambrel_core_client_clone(client, &st),
                                                           buffer_of(counted(Bytes(host_key.begin(), host_key.end()))),
                                                           buffer_of(not_utf8))},
      {"redeem_invite with a name that is not UTF-8",
       ambrel_core_client_redeem_invite(ambrel_core_client_clone(client, &st),
                                        buffer_of(counted(Bytes(host_key.begin(), host_key.end()))),
                                        test::text_buffer("ybnd-rfg8-ejkm-cpqx"), buffer_of(counted(Bytes(32, 2))),
                                        buffer_of({'A', 0xff, 'a'}))},
  };
  for (const auto& c : cases) {
    std::vector<int> codes;
    // The qualified name matters: this record_code takes its data for a vector<int>, while the one
    // defined later in this file takes it for a Poll. It has no lock, which fits because the
    // callback is expected inside the poll call.
    ambrel_core_future_poll_buffer(c.future, test::record_code, reinterpret_cast<uint64_t>(&codes));
    EXPECT_EQ(codes, (std::vector<int>{0})) << c.name;
    st = {};
    ambrel_core_future_complete_buffer(c.future, &st);
    ambrel_core_future_free_buffer(c.future);
    // The text is read only if the assertion fails with code 2. With code 1 the buffer must stay
    // untouched here, because the take below frees it.
    ASSERT_EQ(st.code, 1) << c.name << ": " << (st.code == 2 ? text_of(st.error_buf) : "");
    EXPECT_EQ(take(st.error_buf), refused_invalid) << c.name;
  }
  st = {};
  ambrel_core_client_free(client, &st);
  EXPECT_EQ(st.code, 0);
}

TEST(BoundaryTest, KeyFunctions) {
  // One byte below and one above the 32 that a key needs. The counts are well formed, so the lift
  // succeeds and the refusal is the declared invalid-key error, not code 2.
  for (std::size_t n : {31, 33}) {
    EngineCallStatus st{};
    ambrel_core_func_public_key(buffer_of(counted(Bytes(n, 0))), &st);
    ASSERT_EQ(st.code, 1);
    EXPECT_EQ(take(st.error_buf), (Bytes{0, 0, 0, 1}));
  }
  EngineCallStatus st{};
  const Bytes seed(32, 0);
  auto pk = take(ambrel_core_func_public_key(buffer_of(counted(seed)), &st));
  ASSERT_EQ(st.code, 0);
  Key zero{};
  const auto expected = crypto::ed25519_public_key(zero);
  EXPECT_EQ(pk, counted(Bytes(expected.begin(), expected.end())));
  // The known public key of the all-zero seed (RFC 8032 style vector).
  EXPECT_EQ(pk[4], 0x3b);
  EXPECT_EQ(pk[5], 0x6a);

  auto statement = take(ambrel_core_func_retirement_statement(buffer_of(counted(seed)), &st));
  ASSERT_EQ(st.code, 0);
  // The statement is 4 bytes of count, the 32-byte public key and a 64-byte signature: 4 + 32 + 64
  // = 100.
  ASSERT_EQ(statement.size(), 100u);
  EXPECT_TRUE(std::equal(pk.begin() + 4, pk.end(), statement.begin() + 4));
  Bytes message(labels::kGroupRetirement.begin(), labels::kGroupRetirement.end());
  // The signature covers the label followed by the public key. Both pk and statement still carry
  // their counts, so the key starts at offset 4 and the signature at 4 + 32 = 36.
  message.insert(message.end(), pk.begin() + 4, pk.end());
  EXPECT_TRUE(crypto::ed25519_verify(std::span<const std::uint8_t, 32>(pk.data() + 4, 32), message,
                                     std::span<const std::uint8_t, 64>(statement.data() + 36, 64)));
  ambrel_core_func_retirement_statement(buffer_of(counted(Bytes(33, 0))), &st);
  EXPECT_EQ(st.code, 1);
  take(st.error_buf);
}

TEST(BoundaryTest, ContractVersionAndChecksums) {
  EXPECT_EQ(ambrel_core_contract_version(), 30u);
  // Pairing function pointers with names catches an export that answers with another item's
  // checksum.
  const std::pair<std::uint16_t (*)(), std::string_view> exported[] = {
      {ambrel_core_checksum_constructor_client_bind, "constructor_client_bind"},
      {ambrel_core_checksum_func_invite_host, "func_invite_host"},
      {ambrel_core_checksum_func_is_invite_code, "func_is_invite_code"},
      {ambrel_core_checksum_method_client_open_media_session, "method_client_open_media_session"},
      {ambrel_core_checksum_method_host_set_owner_groups, "method_host_set_owner_groups"},
  };
  for (const auto& [fn, name] : exported) EXPECT_EQ(fn(), contract::checksum_of(name)) << name;
  std::set<std::uint16_t> distinct;
  for (const auto& item : contract::kItems) distinct.insert(contract::checksum(item.signature));
  // The set drops duplicates, so 31 entries for 31 items mean that no two of them share a
  // checksum.
  EXPECT_EQ(distinct.size(), 31u);
  EXPECT_EQ(distinct.count(0), 0u);
}

// The checksums are part of the start-up contract: an application built
// against this engine holds exactly these values.
TEST(BoundaryTest, ChecksumsStayThoseOfContractVersion30) {
  const std::pair<std::string_view, std::uint16_t> released[] = {
      {"constructor_client_bind", 45315},
      {"constructor_host_bind", 25331},
      {"func_host_is_online", 22352},
      {"func_invite_host", 64688},
      {"func_is_invite_code", 64885},
      {"func_public_key", 15536},
      {"func_retirement_statement", 14615},
      {"method_client_cancel_invite", 1475},
      {"method_client_close", 3468},
      {"method_client_create_invite", 19388},
      {"method_client_deliver_retirement", 42664},
      {"method_client_id", 25971},
      {"method_client_inspect_invite", 9085},
      {"method_client_open_media_session", 29258},
      {"method_client_open_stream", 2852},
      {"method_client_path", 34360},
      {"method_client_people", 40399},
      {"method_client_redeem_invite", 58597},
      {"method_client_remove_guest", 47474},
      {"method_client_remove_invite", 37230},
      {"method_host_announce_here", 29458},
      {"method_host_announce_leaving", 1650},
      {"method_host_close", 2984},
      {"method_host_guests_changed", 17234},
      {"method_host_id", 23839},
      {"method_host_next_event", 15281},
      {"method_host_online", 20016},
      {"method_host_restore_guests", 33813},
      {"method_host_serve", 33357},
      {"method_host_sessions_changed", 32934},
      {"method_host_set_owner_groups", 55324},
  };
  // The loop indexes both tables with one counter, so a difference in size has to stop the test
  // before it reads past the end of released.
  ASSERT_EQ(std::size(released), contract::kItems.size());
  for (std::size_t i = 0; i < contract::kItems.size(); ++i) {
    // Names are compared position by position. The table is in alphabetical order, and a new item
    // needs its row at the same place as in kItems.
    EXPECT_EQ(contract::kItems[i].name, released[i].first);
    // The checksum is computed from the item's signature, not its name, so this is where an edited
    // signature is meant to show.
    EXPECT_EQ(contract::checksum(contract::kItems[i].signature), released[i].second) << released[i].first;
  }
  EXPECT_EQ(ambrel_core_checksum_method_host_sessions_changed(), 32934);
}

// --- futures ---

struct Poll {
  // Guards codes, which an engine thread may append to while the test thread waits. Code 0 means
  // the future is ready; another code means it must be polled again.
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> codes;
  void record(int code) {
    std::lock_guard l(m);
    codes.push_back(code);
    // Notifying with the lock held matters because a Poll lives on the test's stack. The waiter
    // cannot leave its wait, and so cannot destroy cv, until this call has finished with it.
    cv.notify_all();
  }
  // n counts all codes since the Poll was made, not new ones, so a code that came before the wait
  // is not missed. Returns false when the limit passes first.
  bool wait_for_codes(std::size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return codes.size() >= n; });
  }
};

// data is the address of a Poll, which has to outlive the future: freeing a future that still
// waits calls this too.
void record_code(uint64_t data, int8_t code) {
  reinterpret_cast<Poll*>(data)->record(code);
}

// A body that stays pending for as long as a test runs, so that its only way to end is to be
// freed.
boost::asio::awaitable<ffi::CallResult<ffi::RawVoid>> wait_long() {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
  co_await t.async_wait(boost::asio::use_awaitable);
  co_return ffi::RawVoid{};
}

// Resumes on the engine's thread first, so the answer comes either during the
// first poll or by a wake-up, whichever wins the race.
boost::asio::awaitable<ffi::CallResult<std::int32_t>> answer_soon(std::int32_t v) {
  co_await boost::asio::post(engine_runtime::executor(), boost::asio::use_awaitable);
  co_return v;
}

TEST(FutureTest, ReadyOnFirstPollCallsBackBeforeReturning) {
  EngineCallStatus st{};
  const auto host = make_offline_host(Key{});
  const auto f = ambrel_core_host_close(host);
  Poll p;
  ambrel_core_future_poll_void(f, record_code, reinterpret_cast<uint64_t>(&p));
  // codes is read without waiting or locking, which is right only because a body that is ready
  // calls back inside the poll.
  ASSERT_EQ(p.codes, (std::vector<int>{0}));
  ambrel_core_future_complete_void(f, &st);
  EXPECT_EQ(st.code, 0);
  // The first completion takes the value out. The second finds none and answers code 3, again with
  // an error buffer to free.
  ambrel_core_future_complete_void(f, &st);  // a second completion
  EXPECT_EQ(st.code, 3);
  take(st.error_buf);
  ambrel_core_future_free_void(f);
}

TEST(FutureTest, CompletingBeforeReadyIsCancelled) {
  // The future is never polled, so its body has not been driven. Completing it must neither block
  // nor invent a handle: it returns 0 with code 3, and freeing it afterwards is still required.
  const auto f = ambrel_core_client_bind(buffer_of(counted(Bytes(32, 1))));
  EngineCallStatus st{};
  EXPECT_EQ(ambrel_core_future_complete_u64(f, &st), 0u);
  EXPECT_EQ(st.code, 3);
  take(st.error_buf);
  ambrel_core_future_free_u64(f);
}

TEST(FutureTest, FailedLiftIsReportedAtTheFirstCompletion) {
  const auto client = make_offline_client(Key{});
  // The call has no status argument, so a host_key that fails to lift cannot be reported on the
  // spot. The future carries the failure instead: the first poll finds it ready and the completion
  // gives code 2.
  const auto f =
      ambrel_core_client_people(client, buffer_of({0xff, 0xff, 0xff, 0xff}), buffer_of(counted(Bytes(32))));
  Poll p;
  ambrel_core_future_poll_buffer(f, record_code, reinterpret_cast<uint64_t>(&p));
  ASSERT_EQ(p.codes, (std::vector<int>{0}));
  EngineCallStatus st{};
  auto out = ambrel_core_future_complete_buffer(f, &st);
  EXPECT_EQ(out.data, nullptr);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(text_of(st.error_buf).rfind("Failed to convert arg 'host_key'", 0), 0u);
  ambrel_core_future_free_buffer(f);
}

TEST(FutureTest, DeclaredErrorsComeBackLowered) {
  const auto f = ambrel_core_func_invite_host(buffer_of({'n', 'o'}));
  Poll p;
  ambrel_core_future_poll_buffer(f, record_code, reinterpret_cast<uint64_t>(&p));
  // Poll again after each wake-up, boundedly.
  for (int i = 0; i < 100; ++i) {
    // One poll leads to one callback, so round i waits for i + 1 codes in all before it looks at
    // the last one.
    ASSERT_TRUE(p.wait_for_codes(static_cast<std::size_t>(i + 1)));
    if (p.codes.back() == 0) break;
    ambrel_core_future_poll_buffer(f, record_code, reinterpret_cast<uint64_t>(&p));
  }
  // A future that is not ready would complete with code 3, so running out of rounds has to end the
  // test here and not as a confusing status below.
  ASSERT_EQ(p.codes.back(), 0);
  EngineCallStatus st{};
  ambrel_core_future_complete_buffer(f, &st);
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(take(st.error_buf), (Bytes{0, 0, 0, 6, 0, 0, 0, 5}));
  ambrel_core_future_free_buffer(f);
}

// The first poll drives the body: one that needs no waiting is finished
// before the poll returns, and one that waits is not.
TEST(FutureTest, BodyThatNeedsNoWaitingIsReadyDuringTheFirstPoll) {
  struct Case {
    std::string name;
    std::uint64_t future;
    Bytes error;  // the declared error, or empty for a value
  };
  const auto host = make_offline_host(Key{});
  EngineCallStatus st{};
  // Setting the owner groups, even to an empty list, counts as a change for guests_changed. The
  // third case below relies on it to be ready at once.
  ambrel_core_host_set_owner_groups(ambrel_core_host_clone(host, &st), buffer_of({0, 0, 0, 0}), &st);
  ASSERT_EQ(st.code, 0);
  const auto host_key = crypto::ed25519_public_key(Key{});
  Case cases[] = {
      {"invite_host of no code",
       ambrel_core_func_invite_host(buffer_of({'n', 'o'})),
       {0, 0, 0, 6, 0, 0, 0, 5}},
      {"host_is_online",
       ambrel_core_func_host_is_online(buffer_of(counted(Bytes(host_key.begin(), host_key.end())))),
       {}},
      {"guests_changed after a change",
       ambrel_core_host_guests_changed(ambrel_core_host_clone(host, &st)),
       {}},
  };
  for (auto& c : cases) {
    Poll p;
    // Poll, complete and free come in one set per result type. The online answer is an 8-bit
    // number and the others are buffers, so the same set must be used for a future from start to
    // end.
    if (c.name == "host_is_online") {
      ambrel_core_future_poll_i8(c.future, record_code, reinterpret_cast<uint64_t>(&p));
    } else {
      ambrel_core_future_poll_buffer(c.future, record_code, reinterpret_cast<uint64_t>(&p));
    }
    EXPECT_EQ(p.codes, (std::vector<int>{0})) << c.name;
    EngineCallStatus done{};
    if (c.name == "host_is_online") {
      EXPECT_EQ(ambrel_core_future_complete_i8(c.future, &done), 0);
      ambrel_core_future_free_i8(c.future);
    } else {
      auto out = ambrel_core_future_complete_buffer(c.future, &done);
      // A value leaves a buffer in out to hand back; a declared error leaves it in done.error_buf,
      // which is taken further down.
      if (c.error.empty()) take(out);
      ambrel_core_future_free_buffer(c.future);
    }
    if (c.error.empty()) {
      EXPECT_EQ(done.code, 0) << c.name;
    } else {
      ASSERT_EQ(done.code, 1) << c.name;
      EXPECT_EQ(take(done.error_buf), c.error) << c.name;
    }
  }
  // Nothing changed since: this one waits.
  const auto waiting = ambrel_core_host_guests_changed(ambrel_core_host_clone(host, &st));
  Poll p;
  ambrel_core_future_poll_buffer(waiting, record_code, reinterpret_cast<uint64_t>(&p));
  EXPECT_TRUE(p.codes.empty());
  ambrel_core_future_free_buffer(waiting);
  // Freeing a future whose callback still waits calls it with 0 before returning, so whoever waits
  // on the callback is released.
  EXPECT_EQ(p.codes, (std::vector<int>{0}));
  ambrel_core_host_free(host, &st);
}

TEST(FutureTest, HostIsOnlineRefusesWhatIsNoPublicKey) {
  Key not_a_point{};
  // Tries first bytes from 2 upwards until the check refuses one, and does not start if the
  // initial value is refused already. The assertion after the loop catches a search that ended
  // without a find.
  for (int b = 2; b < 256 && admission::valid_public_key(not_a_point); ++b)
    not_a_point[0] = static_cast<std::uint8_t>(b);
  ASSERT_FALSE(admission::valid_public_key(not_a_point));
  for (const Bytes& bad : {Bytes(31, 1), Bytes(33, 1), Bytes(not_a_point.begin(), not_a_point.end())}) {
    const auto f = ambrel_core_func_host_is_online(buffer_of(counted(bad)));
    Poll p;
    ambrel_core_future_poll_i8(f, record_code, reinterpret_cast<uint64_t>(&p));
    ASSERT_EQ(p.codes, (std::vector<int>{0}));
    EngineCallStatus st{};
    // The value returned with an error is 0, which is also the answer for a host that is not
    // online. Only the status code tells the two apart.
    EXPECT_EQ(ambrel_core_future_complete_i8(f, &st), 0);
    ASSERT_EQ(st.code, 1) << bad.size();
    EXPECT_EQ(take(st.error_buf), (Bytes{0, 0, 0, 1}));
    ambrel_core_future_free_i8(f);
  }
}

TEST(FutureTest, FreeCallsAWaitingCallbackExactlyOnce) {
  const auto f = ffi::make_future<ffi::RawVoid>(std::make_unique<ffi::TaskBody<ffi::RawVoid>>(wait_long()));
  Poll p;
  ambrel_core_future_poll_void(f, record_code, reinterpret_cast<uint64_t>(&p));
  EXPECT_TRUE(p.codes.empty());
  ambrel_core_future_free_void(f);
  ASSERT_EQ(p.codes, (std::vector<int>{0}));
  // The cancelled coroutine ends on the runtime; no second call arrives.
  EXPECT_FALSE(p.wait_for_codes(2, 100ms));
}

TEST(FutureTest, StressNoLostWakeUps) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  std::atomic<int> done{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each future gets a number of its own, for example 2 * 100000 + 17 = 200017 for thread 2
        // and round 17, so an answer delivered to the wrong future shows up as wrong.
        const std::int32_t value = t * 100000 + i;
        const auto f =
            ffi::make_future<std::int32_t>(std::make_unique<ffi::TaskBody<std::int32_t>>(answer_soon(value)));
        Poll p;
        ambrel_core_future_poll_i32(f, record_code, reinterpret_cast<uint64_t>(&p));
        bool ready = false;
        for (int round = 0; round < 1000 && !ready; ++round) {
          if (!p.wait_for_codes(static_cast<std::size_t>(round + 1))) break;  // a lost wake-up
          if (p.codes.back() == 0) {
            ready = true;
          } else {
            ambrel_core_future_poll_i32(f, record_code, reinterpret_cast<uint64_t>(&p));
          }
        }
        EngineCallStatus st{};
        const auto got = ambrel_core_future_complete_i32(f, &st);
        if (!ready || st.code != 0 || got != value) ++wrong;
        // Freed while p is still in scope. After a lost wake-up the callback may still be waiting,
        // and free would then write its code into p.
        ambrel_core_future_free_i32(f);
        ++done;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Both counters are needed: done shows that all 4 * 300 = 1200 rounds ran to their end, wrong
  // that each of them was ready and got its own value.
  EXPECT_EQ(done.load(), kThreads * kPerThread);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(BoundaryTest, PathChecksTheHostKey) {
  const auto client = make_offline_client(Key{});
  EngineCallStatus st{};
  // About half of all 32-byte values are no curve point.
  Key not_a_point{};
  for (int b = 2; b < 256 && admission::valid_public_key(not_a_point); ++b)
    not_a_point[0] = static_cast<std::uint8_t>(b);
  ASSERT_FALSE(admission::valid_public_key(not_a_point));
  for (const Bytes& bad : {Bytes(31, 1), Bytes(not_a_point.begin(), not_a_point.end())}) {
    ambrel_core_client_path(ambrel_core_client_clone(client, &st), buffer_of(counted(bad)), &st);
    ASSERT_EQ(st.code, 1) << bad.size();
    EXPECT_EQ(take(st.error_buf), (Bytes{0, 0, 0, 1}));
    // The error buffer was freed by take, and the next round passes st to the clone call first.
    st = {};
  }
  const auto host_key = crypto::ed25519_public_key(Key{});
  auto none = take(ambrel_core_client_path(ambrel_core_client_clone(client, &st),
                                           buffer_of(counted(Bytes(host_key.begin(), host_key.end()))), &st));
  EXPECT_EQ(st.code, 0);
  // An absent path is the single tag byte 0. The key is valid here, so having no path to that host
  // is an answer and not an error.
  EXPECT_EQ(none, (Bytes{0}));
  ambrel_core_client_free(client, &st);
}

// --- host objects through the boundary ---

Bytes list_of_bytes(const std::vector<Bytes>& items) {
  // A count of items, then each item with its own count: one 32-byte key makes 4 + 4 + 32 = 40
  // bytes. Only the lowest count byte is filled, so a list may hold at most 255 items.
  Bytes out{0, 0, 0, static_cast<std::uint8_t>(items.size())};
  for (const auto& i : items) {
    auto c = counted(i);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

TEST(HostBoundaryTest, OwnerGroupsAndKeptGuests) {
  const auto host = make_offline_host(Key{});
  // The handle is the object's address, which lets the test read the kept guests directly. The
  // pointer is good only until the host is freed at the end.
  auto* object = reinterpret_cast<AmbrelHost*>(host);
  EngineCallStatus st{};
  const Bytes owner(32, 1);
  ambrel_core_host_set_owner_groups(ambrel_core_host_clone(host, &st), buffer_of(list_of_bytes({owner})),
                                    &st);
  ASSERT_EQ(st.code, 0);

  HostState s;
  Key owner_key;
  owner_key.fill(1);
  Key guest_key;
  guest_key.fill(2);
  // The guest's owner is the same 32 bytes of 1 that were set as owner group above, so the
  // restored guest belongs to an owner in force.
  s.guests[guest_key] = Guest{"Ana", {22}, std::nullopt, owner_key, std::nullopt};
  const auto kept = encode_kept(s);
  ambrel_core_host_restore_guests(ambrel_core_host_clone(host, &st), buffer_of(counted(kept)), &st);
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(object->kept_guests(), kept);

  // A 31-byte group fails and leaves the owners in force.
  ambrel_core_host_set_owner_groups(ambrel_core_host_clone(host, &st),
                                    buffer_of(list_of_bytes({Bytes(31, 1)})), &st);
  ASSERT_EQ(st.code, 1);
  EXPECT_EQ(take(st.error_buf), (Bytes{0, 0, 0, 1}));
  st = {};
  // A malformed kept list changes nothing.
  ambrel_core_host_restore_guests(ambrel_core_host_clone(host, &st), buffer_of(counted({1, 2, 3})), &st);
  // A list that cannot be read is not reported: the call still answers 0, so the unchanged kept
  // list below is the only sign that it was ignored.
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(object->kept_guests(), kept);

  auto id = take(ambrel_core_host_id(ambrel_core_host_clone(host, &st), &st));
  const auto expected = crypto::ed25519_public_key(Key{});
  EXPECT_EQ(id, counted(Bytes(expected.begin(), expected.end())));
  ambrel_core_host_free(host, &st);
}

}  // namespace
}  // namespace ambrel_core
