#pragma once
// Calling the engine's asynchronous exports as the application does: poll a
// future, wait for the engine's call back, poll again until it is ready, then
// complete and free it. Every wait is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ambrel_core/ffi.h"
#include "buffers.hpp"

namespace ambrel_core::test {

// What one future reported: its status and, for a result kind with a value, the value.
template <class Raw>
struct Outcome {
  int code = -1;      // the status code; -1 when the future was not ready in time
  Bytes error;        // the status buffer's bytes (declared error or message)
  Raw value{};
  bool ok() const { return code == 0; }
};

// Bytes of a buffer result, which is handed back.
template <>
struct Outcome<EngineBuffer> {
  int code = -1;
  Bytes error;
  Bytes value;
  bool ok() const { return code == 0; }
};

struct FutureWait {
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> codes;
};

inline void on_future_poll(uint64_t data, int8_t code) {
  auto* w = reinterpret_cast<FutureWait*>(data);
  std::lock_guard l(w->m);
  w->codes.push_back(code);
  w->cv.notify_all();
}

// Polls `future` until it is ready (or `limit` passes); true when ready. The
// waiter outlives the future (freed below, after completion or time-out).
template <class Poll>
bool poll_until_ready(uint64_t future, Poll poll, FutureWait& w, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t answered = 0;
  poll(future, on_future_poll, reinterpret_cast<uint64_t>(&w));
  for (int round = 0; round < 100000; ++round) {
    std::unique_lock l(w.m);
    if (!w.cv.wait_until(l, until, [&] { return answered < w.codes.size(); })) return false;
    const int code = w.codes[answered++];
    if (code == 0) return true;
    l.unlock();
    poll(future, on_future_poll, reinterpret_cast<uint64_t>(&w));
  }
  return false;
}

#define AMBREL_TEST_AWAIT(kind, raw)                                                                       \
  inline Outcome<raw> await_##kind(uint64_t future, std::chrono::milliseconds limit = std::chrono::seconds(60)) { \
    auto w = std::make_shared<FutureWait>();                                                               \
    Outcome<raw> out;                                                                                      \
    if (!poll_until_ready(future, ambrel_core_future_poll_##kind, *w, limit)) {                            \
      ambrel_core_future_free_##kind(future);                                                              \
      /* a late call back may still come: keep the waiter */                                               \
      static std::vector<std::shared_ptr<FutureWait>> kept;                                                \
      kept.push_back(w);                                                                                   \
      return out;                                                                                          \
    }                                                                                                      \
    EngineCallStatus st{};                                                                                 \
    out.value = ambrel_core_future_complete_##kind(future, &st);                                           \
    out.code = st.code;                                                                                    \
    if (st.code != 0) out.error = take(st.error_buf);                                                      \
    ambrel_core_future_free_##kind(future);                                                                \
    return out;                                                                                            \
  }
AMBREL_TEST_AWAIT(i32, int32_t)
AMBREL_TEST_AWAIT(i8, int8_t)
AMBREL_TEST_AWAIT(u64, uint64_t)
#undef AMBREL_TEST_AWAIT

inline Outcome<EngineBuffer> await_buffer(uint64_t future, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto w = std::make_shared<FutureWait>();
  Outcome<EngineBuffer> out;
  if (!poll_until_ready(future, ambrel_core_future_poll_buffer, *w, limit)) {
    ambrel_core_future_free_buffer(future);
    static std::vector<std::shared_ptr<FutureWait>> kept;
    kept.push_back(w);
    return out;
  }
  EngineCallStatus st{};
  auto b = ambrel_core_future_complete_buffer(future, &st);
  out.code = st.code;
  if (st.code == 0) out.value = take(b);
  else out.error = take(st.error_buf);
  ambrel_core_future_free_buffer(future);
  return out;
}

struct VoidOutcome {
  int code = -1;
  Bytes error;
  bool ok() const { return code == 0; }
};

inline VoidOutcome await_void(uint64_t future, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto w = std::make_shared<FutureWait>();
  VoidOutcome out;
  if (!poll_until_ready(future, ambrel_core_future_poll_void, *w, limit)) {
    ambrel_core_future_free_void(future);
    static std::vector<std::shared_ptr<FutureWait>> kept;
    kept.push_back(w);
    return out;
  }
  EngineCallStatus st{};
  ambrel_core_future_complete_void(future, &st);
  out.code = st.code;
  if (st.code != 0) out.error = take(st.error_buf);
  ambrel_core_future_free_void(future);
  return out;
}

// A failed call's status as text: the declared error's case number and its
// text (or refusal number), or the unexpected failure's message.
template <class O>
std::string error_text(const O& outcome) {
  const Bytes& e = outcome.error;
  auto i32_at = [&](std::size_t at) -> std::int64_t {
    if (e.size() < at + 4) return -1;
    return (std::int64_t{e[at]} << 24) | (e[at + 1] << 16) | (e[at + 2] << 8) | e[at + 3];
  };
  if (outcome.code == -1) return "not ready in time";
  if (outcome.code != 1) return "code " + std::to_string(outcome.code) + ": " + std::string(e.begin(), e.end());
  std::string out = "error case ";
  out += std::to_string(i32_at(0));
  const auto length = i32_at(4);
  if (e.size() == 8) {
    out += ", ";
    out += std::to_string(length);
  } else if (length >= 0 && e.size() == 8 + static_cast<std::size_t>(length)) {
    out += ": ";
    out.append(e.begin() + 8, e.end());
  }
  return out;
}

}  // namespace ambrel_core::test
