// The call protocol against a scripted engine: status records, futures and
// the continuation map. Buffers are real engine buffers, so one that is never
// handed back shows as a leak.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ambrel_core_bindings/call.hpp"
#include "ambrel_core_bindings/engine_buffer.hpp"
#include "ambrel_core_bindings/future.hpp"
#include "coroutine_harness/coroutine_harness.hpp"

namespace ambrel_core_bindings {
namespace {

using Kind = EngineInternalError::Kind;

Bytes view_bytes(const EngineBuffer& b) {
  const auto v = view(b);
  return Bytes(v.begin(), v.end());
}

// Hands a lowered argument back and returns what it held.
Bytes take(EngineBuffer b) {
  Bytes out = view_bytes(b);
  deallocate(b);
  return out;
}

TEST(EngineBufferTest, ArgumentsAreLoweredByteExact) {
  EXPECT_EQ(take(lower_optional_u64(std::nullopt)), (Bytes{0}));
  EXPECT_EQ(take(lower_optional_u64(86400)), (Bytes{1, 0, 0, 0, 0, 0, 1, 0x51, 0x80}));
  EXPECT_EQ(take(lower_ports({5900, 22})), (Bytes{0, 0, 0, 2, 0x17, 0x0c, 0, 0x16}));
  EXPECT_EQ(take(lower_optional_u16(5900)), (Bytes{1, 0x17, 0x0c}));
  EXPECT_EQ(take(lower_optional_u16(std::nullopt)), (Bytes{0}));
  EXPECT_EQ(take(lower_groups({})), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(take(lower_groups({{1, 2}, {}})), (Bytes{0, 0, 0, 2, 0, 0, 0, 2, 1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(take(lower_text("")), Bytes{});
  EXPECT_EQ(take(lower_text("h\xc3\xa9")), (Bytes{'h', 0xc3, 0xa9}));
  EXPECT_EQ(take(lower_bytes({})), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(take(lower_bytes(Bytes{9})), (Bytes{0, 0, 0, 1, 9}));
}

TEST(EngineBufferTest, ALiftThatFailsStillHandsTheBufferBack) {
  // The extra byte fails the lift; the buffer goes back all the same (a leak
  // would fail the sanitizer build).
  EXPECT_THROW(lift_buffer(buffer_from(Bytes{0, 0, 0, 1, 7, 0}), read_bytes), EngineInternalError);
  EXPECT_EQ(lift_buffer(buffer_from(Bytes{0, 0, 0, 1, 7}), read_bytes), Bytes{7});
}

// ---- Status records ----

struct StatusCase {
  const char* name;
  std::int8_t code;
  Bytes error;  // the error buffer's bytes (none: an empty buffer)
  bool with_handler;
  std::optional<Kind> internal;  // the EngineInternalError thrown
  std::optional<AmbrelError> declared;
  std::string message;  // what() of an EnginePanic
};

std::exception_ptr outcome(const StatusCase& c) {
  try {
    engine_call(
        [&](EngineCallStatus* s) {
          s->code = c.code;
          s->error_buf = buffer_from(c.error);
        },
        c.with_handler ? &lift_ambrel_error : nullptr);
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(CallStatusTest, EveryCodeEndsAsTheContractSays) {
  const Bytes connect{0, 0, 0, 3, 0, 0, 0, 2, 'n', 'o'};
  const std::vector<StatusCase> cases = {
      {"success", 0, {}, true, std::nullopt, std::nullopt, ""},
      {"declared error", 1, connect, true, std::nullopt, AmbrelError::with_message(AmbrelError::Case::Connect, "no"),
       ""},
      {"declared error without a handler", 1, connect, false, Kind::UnexpectedCallError, std::nullopt, ""},
      {"declared error that does not lift", 1, Bytes{0, 0, 0, 9}, true, Kind::UnexpectedEnumCase, std::nullopt, ""},
      {"declared error with bytes left", 1, Bytes{0, 0, 0, 1, 0}, true, Kind::IncompleteData, std::nullopt, ""},
      {"panic without a message", 2, {}, true, Kind::EnginePanic, std::nullopt, std::string(kDefaultPanicMessage)},
      {"panic with a message", 2, Bytes{'b', 'a', 'd'}, true, Kind::EnginePanic, std::nullopt, "bad"},
      {"panic that is not UTF-8", 2, Bytes{'x', 0xff, 'y'}, true, Kind::EnginePanic, std::nullopt,
       "x\xef\xbf\xbdy"},
      {"code 4", 4, {}, true, Kind::UnexpectedCallStatusCode, std::nullopt, ""},
      {"code 0xFF", -1, {}, true, Kind::UnexpectedCallStatusCode, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto e = outcome(c);
    if (!c.internal && !c.declared) {
      EXPECT_FALSE(e);
      continue;
    }
    ASSERT_TRUE(e);
    try {
      std::rethrow_exception(e);
    } catch (const AmbrelError& error) {
      ASSERT_TRUE(c.declared);
      EXPECT_EQ(error, *c.declared);
    } catch (const EngineInternalError& error) {
      ASSERT_TRUE(c.internal);
      EXPECT_EQ(error.kind(), *c.internal);
      if (!c.message.empty()) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
  }
}

TEST(CallStatusDeathTest, CancelledStopsTheProcess) {
  EXPECT_DEATH(engine_call([](EngineCallStatus* s) { s->code = 3; }), "Cancellation not supported yet");
}

TEST(CallStatusDeathTest, AFailedHandOverStopsTheProcess) {
  // length above capacity: the engine refuses to take it back.
  std::uint8_t byte = 0;
  EXPECT_DEATH(deallocate(EngineBuffer{1, 2, &byte}), "hand-over");
}

// ---- Futures ----

// A scripted engine future: each poll answers with the next code of the
// script, inside the poll or later from another thread; completion answers
// the given status.
struct Script {
  std::vector<std::int8_t> poll_codes;
  bool call_back_inside_poll = true;
  std::int8_t status_code = 0;
  Bytes error;
  Bytes result;  // the completed buffer's bytes

  std::vector<std::uint64_t> callback_data;  // per poll
  std::vector<std::thread::id> poll_threads;
  int completions = 0;
  int frees = 0;
  std::vector<std::pair<EngineFutureContinuation, std::uint64_t>> waiting;  // deferred callbacks
  // As the engine does: a free answers the poll still waiting (its callback, code 0).
  bool free_answers_waiting_poll = false;
};
Script* script = nullptr;
constexpr std::uint64_t kFuture = 77;

void scripted_poll(std::uint64_t future, EngineFutureContinuation callback, std::uint64_t data) {
  EXPECT_EQ(future, kFuture);
  script->callback_data.push_back(data);
  script->poll_threads.push_back(std::this_thread::get_id());
  if (script->call_back_inside_poll) {
    callback(data, script->poll_codes.at(script->callback_data.size() - 1));
  } else {
    script->waiting.emplace_back(callback, data);
  }
}
EngineBuffer scripted_complete(std::uint64_t future, EngineCallStatus* status) {
  EXPECT_EQ(future, kFuture);
  ++script->completions;
  status->code = script->status_code;
  if (script->status_code != 0) {
    status->error_buf = buffer_from(script->error);
    return EngineBuffer{};
  }
  return buffer_from(script->result);
}
void scripted_free(std::uint64_t future) {
  EXPECT_EQ(future, kFuture);
  ++script->frees;
  if (script->free_answers_waiting_poll && !script->waiting.empty()) {
    const auto [callback, data] = script->waiting.back();
    script->waiting.pop_back();
    callback(data, 0);
  }
}
constexpr FutureExports<EngineBuffer> kScripted{scripted_poll, scripted_complete, scripted_free};

class FutureTest : public coroutine_harness::RuntimeTest {
 protected:
  FutureTest() { script = &s_; }
  ~FutureTest() override { script = nullptr; }

  runtime::Awaitable<Bytes> operation(ErrorHandler handler = &lift_ambrel_error,
                                      EngineCancellation cancellation = EngineCancellation::Ignored) {
    return await_engine_future([] { return kFuture; }, kScripted,
                               [](EngineBuffer b) { return lift_buffer(b, read_bytes); }, handler, cancellation);
  }
  Script s_;
};

TEST_F(FutureTest, PollsUntilReadyThenCompletesAndFreesOnce) {
  s_.poll_codes = {1, 1, 0};
  s_.result = {0, 0, 0, 2, 4, 5};
  auto op = coroutine_harness::start(io_, operation());
  run();
  ASSERT_TRUE(op.done());
  EXPECT_EQ(op.get(), (Bytes{4, 5}));
  ASSERT_EQ(s_.callback_data.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s_.callback_data[i] % 2, 1u);
  EXPECT_EQ(s_.callback_data[1], s_.callback_data[0] + 2);
  EXPECT_EQ(s_.callback_data[2], s_.callback_data[1] + 2);
  EXPECT_EQ(s_.completions, 1);
  EXPECT_EQ(s_.frees, 1);
  EXPECT_EQ(continuation_handles().size(), 0u);
}

TEST_F(FutureTest, FailuresStillFreeTheFutureOnce) {
  struct Case {
    const char* name;
    std::int8_t status;
    Bytes error;
    Bytes result;
    ErrorHandler handler;
  };
  const std::vector<Case> cases = {
      {"declared error", 1, {0, 0, 0, 1}, {}, &lift_ambrel_error},
      {"error on an operation that declares none", 1, {0, 0, 0, 1}, {}, nullptr},
      {"panic", 2, {'p'}, {}, &lift_ambrel_error},
      {"result that does not lift", 0, {}, {0, 0, 0, 1, 4, 9}, &lift_ambrel_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s_ = Script{};
    s_.poll_codes = {0};
    s_.status_code = c.status;
    s_.error = c.error;
    s_.result = c.result;
    auto op = coroutine_harness::start(io_, operation(c.handler));
    run();
    ASSERT_TRUE(op.failed());
    EXPECT_EQ(s_.completions, 1);
    EXPECT_EQ(s_.frees, 1);
  }
}

TEST_F(FutureTest, ACallbackFromAnotherThreadResumesOnTheAwaitersExecutor) {
  s_.poll_codes = {1, 0};
  s_.call_back_inside_poll = false;
  s_.result = {0, 0, 0, 0};
  auto op = coroutine_harness::start(io_, operation());
  run();
  for (std::size_t round = 0; round < 2; ++round) {
    ASSERT_EQ(s_.waiting.size(), round + 1);
    EXPECT_FALSE(op.done());
    const auto [callback, data] = s_.waiting.back();
    const std::int8_t code = s_.poll_codes[round];
    std::thread engine([callback = callback, data = data, code] { callback(data, code); });
    engine.join();
    run();
  }
  ASSERT_TRUE(op.done());
  EXPECT_EQ(op.get(), Bytes{});
  // Every poll ran on the test's thread, which drives the awaiter's executor.
  for (const auto& id : s_.poll_threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(FutureTest, AStaleCallbackIsLoggedAndResumesNothing) {
  s_.poll_codes = {0};
  s_.call_back_inside_poll = false;
  s_.result = {0, 0, 0, 0};
  auto op = coroutine_harness::start(io_, operation());
  run();
  ASSERT_EQ(s_.waiting.size(), 1u);
  const auto data = s_.waiting[0].second;

  testing::internal::CaptureStdout();
  future_continuation_callback(data + 1000001, 0);  // never handed out (odd, far ahead)
  const auto line = testing::internal::GetCapturedStdout();
  EXPECT_NE(line.find("future_continuation_callback"), std::string::npos);
  EXPECT_NE(line.find("invalid"), std::string::npos);
  run();
  EXPECT_FALSE(op.done());

  future_continuation_callback(data, 0);
  run();
  EXPECT_TRUE(op.done());
  testing::internal::CaptureStdout();
  future_continuation_callback(data, 0);  // resumed already
  EXPECT_NE(testing::internal::GetCapturedStdout().find("invalid"), std::string::npos);
  run();
  EXPECT_EQ(s_.completions, 1);
}

TEST_F(FutureTest, ACancelledAwaiterStillGetsTheResult) {
  s_.poll_codes = {0};
  s_.call_back_inside_poll = false;
  s_.result = {0, 0, 0, 1, 3};
  auto op = coroutine_harness::start(io_, operation());
  run();
  op.cancel();
  run();
  EXPECT_FALSE(op.done());
  ASSERT_EQ(s_.waiting.size(), 1u);
  s_.waiting[0].first(s_.waiting[0].second, 0);
  run();
  ASSERT_TRUE(op.done());
  EXPECT_EQ(op.get(), Bytes{3});
  EXPECT_EQ(s_.frees, 1);
}

// A call whose awaiter's cancellation cancels it, cancelled while the engine has not answered:
// the wait ends at once with the cancellation error, and the future is freed (which cancels the
// operation in the engine) without being completed. The engine answers the waiting poll as it
// frees; that answer finds its continuation, so nothing is left in the map, reported stale or
// resumed twice.
TEST_F(FutureTest, ACancellableCallEndsAtItsAwaitersCancellationAndFreesTheFuture) {
  s_.poll_codes = {1};
  s_.call_back_inside_poll = false;
  s_.free_answers_waiting_poll = true;
  auto op = coroutine_harness::start(io_, operation(&lift_ambrel_error, EngineCancellation::Cancels));
  run();
  ASSERT_EQ(s_.waiting.size(), 1u);
  EXPECT_FALSE(op.done());
  EXPECT_EQ(s_.frees, 0);

  int misused = 0;
  auto previous = runtime::set_misuse_reporter([&misused](std::string_view, const std::source_location&) { ++misused; });
  testing::internal::CaptureStdout();
  op.cancel();
  run();
  const auto reported = testing::internal::GetCapturedStdout();
  runtime::set_misuse_reporter(std::move(previous));
  EXPECT_EQ(misused, 0);
  ASSERT_TRUE(op.failed());
  EXPECT_TRUE(op.cancelled());
  EXPECT_EQ(s_.frees, 1);
  EXPECT_EQ(s_.completions, 0);
  EXPECT_TRUE(s_.waiting.empty());
  EXPECT_EQ(continuation_handles().size(), 0u);
  EXPECT_EQ(reported, "");
}

}  // namespace
}  // namespace ambrel_core_bindings
