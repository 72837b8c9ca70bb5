// Tests whose own waits run on the manual clock while fixture processes answer over loopback in
// real time: helpers that run the test's io_context until an operation is done, or for a while.
#pragma once

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "coroutine_harness/coroutine_harness.hpp"

namespace pellok::testing {

// The harness keeps results that need no default value.
template <class T>
runtime::Awaitable<std::optional<T>> kept(runtime::Awaitable<T> op) {
  co_return co_await std::move(op);
}

// 127.x.y.z chosen at random, so that tests running side by side each get their own ports
// (port 80 among them).
inline std::string private_loopback() {
  std::random_device rd;
  std::uniform_int_distribution<int> octet(1, 254);
  return "127." + std::to_string(octet(rd)) + "." + std::to_string(octet(rd)) + "." + std::to_string(octet(rd));
}

class LiveIoTest : public coroutine_harness::RuntimeTest {
 protected:
  // Runs until `s` is done (at most `limit` of real time) without moving the manual clock.
  template <class S>
  void settle(const S& s, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!s.done() && std::chrono::steady_clock::now() < deadline) step();
    ASSERT_TRUE(s.done());
  }

  // Lets the fixtures' answers arrive for `d` of real time.
  void settle_for(std::chrono::milliseconds d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) step();
  }

  template <class T>
  T finish(runtime::Awaitable<T> op) {
    auto s = coroutine_harness::start(io_, kept(std::move(op)));
    settle(s);
    return *s.get();
  }

 private:
  void step() {
    io_.restart();
    if (io_.run_for(std::chrono::milliseconds(2)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

}  // namespace pellok::testing
