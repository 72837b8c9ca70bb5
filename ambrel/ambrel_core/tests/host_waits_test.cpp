// The host's waiting operations through the C boundary, completed from the
// application's side of the boundary.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "ambrel_core/ffi.h"
#include "engine_core.hpp"
#include "objects.hpp"

namespace ambrel_core {
namespace {

using namespace std::chrono_literals;

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> codes;
  std::size_t answered = 0;
};

void on_poll(uint64_t data, int8_t code) {
  auto* w = reinterpret_cast<Waiter*>(data);
  std::lock_guard l(w->m);
  w->codes.push_back(code);
  w->cv.notify_all();
}

// Waiters outlive every future they are given to (the engine may call back
// until the future is completed or freed).
std::deque<Waiter> waiters;
std::map<uint64_t, Waiter*> waiter_of;

// Polls until ready or the time limit; true when ready. Like the
// application, it polls again only after the engine answered the last poll.
bool drive(uint64_t future, std::chrono::milliseconds limit) {
  auto [it, is_new] = waiter_of.try_emplace(future, nullptr);
  if (is_new) {
    it->second = &waiters.emplace_back();
    ambrel_core_future_poll_buffer(future, on_poll, reinterpret_cast<uint64_t>(it->second));
  }
  Waiter& w = *it->second;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (int round = 0; round < 1000; ++round) {
    std::unique_lock l(w.m);
    if (!w.cv.wait_until(l, until, [&] { return w.answered < w.codes.size(); })) return false;
    const int code = w.codes[w.answered++];
    if (code == 0) return true;
    l.unlock();
    ambrel_core_future_poll_buffer(future, on_poll, reinterpret_cast<uint64_t>(&w));
  }
  return false;
}

Bytes complete(uint64_t future) {
  EngineCallStatus st{};
  auto b = ambrel_core_future_complete_buffer(future, &st);
  EXPECT_EQ(st.code, 0);
  Bytes out(b.data, b.data + b.length);
  ambrel_core_buffer_free(b, &st);
  ambrel_core_future_free_buffer(future);
  waiter_of.erase(future);
  return out;
}

struct HostFixture : ::testing::Test {
  uint64_t host = make_offline_host(Key{});
  AmbrelHost& object = *reinterpret_cast<AmbrelHost*>(host);
  EngineCallStatus st{};

  ~HostFixture() override { ambrel_core_host_free(host, &st); }
  uint64_t fresh() { return ambrel_core_host_clone(host, &st); }
};

TEST_F(HostFixture, GuestsChangedWakesOnEveryPublishedChange) {
  const auto f = ambrel_core_host_guests_changed(fresh());
  EXPECT_FALSE(drive(f, 50ms));  // nothing changed yet
  // The same owner set as before still counts as a change.
  std::thread writer([&] { ASSERT_TRUE(object.set_owner_groups({})); });
  writer.join();
  ASSERT_TRUE(drive(f, 5s));
  EXPECT_EQ(complete(f), (Bytes{1, 0, 0, 0, 2, 0, 0}));  // present, a kept list of 0 and 0

  // Several changes while nobody waits give one answer with the latest state.
  ASSERT_TRUE(object.set_owner_groups({Bytes(32, 1)}));
  ASSERT_TRUE(object.set_owner_groups({Bytes(32, 2)}));
  const auto g = ambrel_core_host_guests_changed(fresh());
  ASSERT_TRUE(drive(g, 5s));
  complete(g);
  const auto h = ambrel_core_host_guests_changed(fresh());
  EXPECT_FALSE(drive(h, 50ms));

  // Closing ends the wait with absent.
  uint64_t closing = ambrel_core_host_close(fresh());
  ambrel_core_future_complete_void(closing, &st);
  ambrel_core_future_free_void(closing);
  ASSERT_TRUE(drive(h, 5s));
  EXPECT_EQ(complete(h), (Bytes{0}));
}

TEST_F(HostFixture, SessionsAndEvents) {
  const auto sessions = ambrel_core_host_sessions_changed(fresh());
  const auto event = ambrel_core_host_next_event(fresh());
  Key guest{};
  guest.fill(7);
  object.core().update_state([&](HostState& s) {
    s.guests[guest] = Guest{"Ana", {22}, std::nullopt, Key{}, std::nullopt};
    return true;
  });
  std::optional<SessionRegistration> owner_session;
  owner_session.emplace(object.shared_core(), Key{}, 5900, true);
  SessionRegistration guest_session(object.shared_core(), guest, 22, false);

  ASSERT_TRUE(drive(event, 5s));
  // present, sessionOpened, a 32-byte group key of zeros, port 5900. Sized
  // once, not grown from a brace list: docs/compiler-notes.md, "`-Warray-bounds` on `vector::insert` of a
  // range after a few `push_back`s".
  Bytes opened(9 + 32 + 2);
  const std::uint8_t head[] = {1, 0, 0, 0, 1, 0, 0, 0, 32};
  std::copy(std::begin(head), std::end(head), opened.begin());
  opened[41] = 0x17;
  opened[42] = 0x0c;
  EXPECT_EQ(complete(event), opened);

  ASSERT_TRUE(drive(sessions, 5s));
  // present, two sessions: the owner's (no name) on 5900, Ana on 22
  EXPECT_EQ(complete(sessions), (Bytes{1, 0, 0, 0, 2, 0, 0x17, 0x0c, 1, 0, 0, 0, 3, 'A', 'n', 'a', 0, 22}));

  owner_session.reset();
  const auto after = ambrel_core_host_sessions_changed(fresh());
  ASSERT_TRUE(drive(after, 5s));
  EXPECT_EQ(complete(after), (Bytes{1, 0, 0, 0, 1, 1, 0, 0, 0, 3, 'A', 'n', 'a', 0, 22}));
}

TEST_F(HostFixture, EventsBeyondTheRoomSkipTheGap) {
  // 70 events while nobody calls: the next calls return the oldest of the 64
  // most recent, then the following one.
  for (std::uint16_t i = 0; i < 70; ++i) object.core().send_event(ClockJumped{i});
  for (std::uint8_t expected : {6, 7}) {
    const auto next = ambrel_core_host_next_event(fresh());
    ASSERT_TRUE(drive(next, 5s));
    const auto bytes = complete(next);
    ASSERT_EQ(bytes.size(), 13u);
    EXPECT_EQ(bytes[4], 2);  // clockJumped
    EXPECT_EQ(bytes.back(), expected);
  }
  // A call that waits (on another host) is answered by the next event, and by
  // absent after close.
  const auto other = make_offline_host(Key{});
  auto& other_core = reinterpret_cast<AmbrelHost*>(other)->core();
  const auto waiting = ambrel_core_host_next_event(ambrel_core_host_clone(other, &st));
  EXPECT_FALSE(drive(waiting, 20ms));
  other_core.send_event(ClockJumped{-3600});
  ASSERT_TRUE(drive(waiting, 5s));
  EXPECT_EQ(complete(waiting), (Bytes{1, 0, 0, 0, 2, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf1, 0xf0}));
  const auto after_close = ambrel_core_host_next_event(ambrel_core_host_clone(other, &st));
  EXPECT_FALSE(drive(after_close, 20ms));
  other_core.close();
  ASSERT_TRUE(drive(after_close, 5s));
  EXPECT_EQ(complete(after_close), (Bytes{0}));
  ambrel_core_host_free(other, &st);
}

}  // namespace
}  // namespace ambrel_core
