// Handles that are no live engine object of the expected kind, through the
// exports: each is refused with the stale-handle failure and never touched.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "ambrel_core/ffi.h"
#include "buffers.hpp"
#include "call_result.hpp"
#include "objects.hpp"

namespace ambrel_core {
namespace {

using ffi::kStaleHandle;

using test::buffer_of;
using test::counted;
using test::record_code;
using test::take;

EngineBuffer key_buffer() {
  return buffer_of(counted(Bytes(32, 7)));
}

// The message of a status that must be the stale-handle failure.
std::string refusal(const EngineCallStatus& st) {
  if (st.code != 2) return "code " + std::to_string(st.code);
  const auto bytes = take(st.error_buf);
  return std::string(bytes.begin(), bytes.end());
}

// Polls a future of an async export (ready at once for a refused handle) and
// returns its completion's message.
std::string buffer_future_refusal(std::uint64_t f) {
  std::vector<int> codes;
  ambrel_core_future_poll_buffer(f, record_code, reinterpret_cast<uint64_t>(&codes));
  EXPECT_EQ(codes, (std::vector<int>{0}));
  EngineCallStatus st{};
  EXPECT_EQ(ambrel_core_future_complete_buffer(f, &st).data, nullptr);
  ambrel_core_future_free_buffer(f);
  return refusal(st);
}

std::string void_future_refusal(std::uint64_t f) {
  std::vector<int> codes;
  ambrel_core_future_poll_void(f, record_code, reinterpret_cast<uint64_t>(&codes));
  EXPECT_EQ(codes, (std::vector<int>{0}));
  EngineCallStatus st{};
  ambrel_core_future_complete_void(f, &st);
  ambrel_core_future_free_void(f);
  return refusal(st);
}

TEST(HandleTest, StaleAndForgedObjectHandlesAreRefused) {
  EngineCallStatus st{};
  const auto client = make_offline_client(Key{});
  const auto stale_host = make_offline_host(Key{});
  ambrel_core_host_free(stale_host, &st);
  ASSERT_EQ(st.code, 0);
  int on_the_stack = 0;
  const auto future = ambrel_core_host_close(client);  // a future, and a client given as a host
  const struct {
    std::string name;
    std::uint64_t handle;
  } hosts[] = {
      {"released", stale_host}, {"zero", 0},
      {"forged", 0x1234'5678},  {"stack address", reinterpret_cast<std::uint64_t>(&on_the_stack)},
      {"future", future},
  };
  const std::string stale(kStaleHandle);
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.name);
    st = {};
    EXPECT_EQ(ambrel_core_host_clone(h.handle, &st), 0u);
    EXPECT_EQ(refusal(st), stale);
    st = {};
    ambrel_core_host_free(h.handle, &st);
    EXPECT_EQ(refusal(st), stale);
    st = {};
    EXPECT_EQ(ambrel_core_host_id(h.handle, &st).data, nullptr);
    EXPECT_EQ(refusal(st), stale);
    st = {};
    ambrel_core_host_restore_guests(h.handle, buffer_of({0, 0, 0, 2, 0, 0}), &st);
    EXPECT_EQ(refusal(st), stale);
    st = {};
    ambrel_core_host_set_owner_groups(h.handle, buffer_of({0, 0, 0, 0}), &st);
    EXPECT_EQ(refusal(st), stale);
    EXPECT_EQ(buffer_future_refusal(ambrel_core_host_guests_changed(h.handle)), stale);
    EXPECT_EQ(void_future_refusal(ambrel_core_host_serve(h.handle, buffer_of({0, 0, 0, 0}), buffer_of({0}),
                                                         buffer_of({'M'}))),
              stale);
  }
  // A host is no client either.
  const auto host = make_offline_host(Key{});
  st = {};
  EXPECT_EQ(ambrel_core_client_path(host, key_buffer(), &st).data, nullptr);
  EXPECT_EQ(refusal(st), stale);
  EXPECT_EQ(buffer_future_refusal(ambrel_core_client_people(host, key_buffer(), key_buffer())), stale);
  // Both still work with their own kind: clone and id take either.
  st = {};
  EXPECT_EQ(take(ambrel_core_client_id(ambrel_core_client_clone(host, &st), &st)).size(), 36u);
  EXPECT_EQ(st.code, 0);
  ambrel_core_host_free(host, &st);
  ambrel_core_client_free(client, &st);
  EXPECT_EQ(st.code, 0);
  ambrel_core_future_free_void(future);
}

TEST(HandleTest, StaleAndForgedFutureHandlesAreRefused) {
  EngineCallStatus st{};
  const auto host = make_offline_host(Key{});
  const auto released = ambrel_core_host_announce_here(ambrel_core_host_clone(host, &st));
  ambrel_core_future_free_void(released);
  const auto buffer_future = ambrel_core_host_next_event(ambrel_core_host_clone(host, &st));
  const std::string stale(kStaleHandle);
  for (std::uint64_t handle : {released, std::uint64_t{0}, std::uint64_t{0xdead'beef}, host, buffer_future}) {
    std::vector<int> codes;
    ambrel_core_future_poll_void(handle, record_code, reinterpret_cast<uint64_t>(&codes));
    EXPECT_EQ(codes, (std::vector<int>{0}));
    st = {};
    ambrel_core_future_complete_void(handle, &st);
    EXPECT_EQ(refusal(st), stale);
    ambrel_core_future_free_void(handle);  // ignored
  }
  // The buffer future is still a live future of its own kind.
  std::vector<int> codes;
  ambrel_core_future_poll_buffer(buffer_future, record_code, reinterpret_cast<uint64_t>(&codes));
  EXPECT_TRUE(codes.empty());
  ambrel_core_future_free_buffer(buffer_future);
  EXPECT_EQ(codes, (std::vector<int>{0}));
  st = {};
  ambrel_core_host_free(host, &st);
  EXPECT_EQ(st.code, 0);
}

// A future still referenced by the operation it waits on outlives its free; a second free of
// its handle is ignored and takes nobody else's reference.
TEST(HandleTest, AFutureFreedTwiceIsReleasedOnce) {
  EngineCallStatus st{};
  const auto host = make_offline_host(Key{});
  const auto f = ambrel_core_host_next_event(ambrel_core_host_clone(host, &st));
  std::vector<int> codes;
  ambrel_core_future_poll_buffer(f, record_code, reinterpret_cast<uint64_t>(&codes));
  ASSERT_TRUE(codes.empty());  // waiting: the operation holds the future
  ambrel_core_future_free_buffer(f);
  ambrel_core_future_free_buffer(f);
  EXPECT_EQ(codes, (std::vector<int>{0}));
  // The cancelled operation ends on the engine's thread and lets the future go: its handle
  // then reads as stale. Until then it reads as cancelled.
  std::string last;
  for (int i = 0; i < 2000 && last != kStaleHandle; ++i) {
    st = {};
    ambrel_core_future_complete_buffer(f, &st);
    last = st.code == 2 ? refusal(st) : (take(st.error_buf), "code " + std::to_string(st.code));
    if (last != kStaleHandle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(last, kStaleHandle);
  st = {};
  ambrel_core_host_free(host, &st);
  EXPECT_EQ(st.code, 0);
}

void count_call_back(uint64_t data, int8_t) {
  reinterpret_cast<std::atomic<int>*>(data)->fetch_add(1);
}

// A caller that breaks "complete once, free once": a second thread polls, completes and frees a
// future's handle while the first frees it and its cancelled operation ends on the engine's
// thread, dropping the last reference. Each late call finds the future alive and cancelled, or
// finds no future at all; none revives it, and it is destroyed once (the sanitizers watch).
TEST(HandleTest, LateCallsRacingTheEndOfAFreedFutureNeverReviveIt) {
  constexpr int kRounds = 100;
  constexpr int kLateCalls = 400;
  EngineCallStatus st{};
  const auto host = make_offline_host(Key{});
  const std::string stale(kStaleHandle);
  std::atomic<int> called_back{0};
  int unexpected = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto f = ambrel_core_host_next_event(ambrel_core_host_clone(host, &st));
    std::atomic<int> first_poll{0};
    ambrel_core_future_poll_buffer(f, count_call_back, reinterpret_cast<uint64_t>(&first_poll));
    ASSERT_EQ(first_poll.load(), 0);  // waiting: the operation holds the future
    std::latch start(2);
    std::thread late([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kLateCalls; ++i) {
        EngineCallStatus s{};
        const auto out = ambrel_core_future_complete_buffer(f, &s);
        if (out.data != nullptr) ++unexpected;
        // 3: the future still lives, cancelled or taken; 2: it is gone.
        if (s.code == 3) {
          if (!take(s.error_buf).empty()) ++unexpected;
        } else if (s.code != 2 || refusal(s) != stale) {
          ++unexpected;
        }
        ambrel_core_future_poll_buffer(f, count_call_back, reinterpret_cast<uint64_t>(&called_back));
        ambrel_core_future_free_buffer(f);
      }
    });
    start.arrive_and_wait();
    ambrel_core_future_free_buffer(f);
    late.join();
    // The first poll's callback was called once: with 0 by the free, or with 1 when a late poll
    // took its place.
    EXPECT_EQ(first_poll.load(), 1);
  }
  EXPECT_EQ(unexpected, 0);
  // Every late poll is called back exactly once.
  EXPECT_EQ(called_back.load(), kRounds * kLateCalls);
  st = {};
  ambrel_core_host_free(host, &st);
  EXPECT_EQ(st.code, 0);
}

}  // namespace
}  // namespace ambrel_core
