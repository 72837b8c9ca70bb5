#pragma once
// For tests: a store that checks, one by one, every state change a test expects
// and every action the effects send back, and fails the test (GoogleTest) on
// anything unexpected or left over.
//
//   feature_store::TestStore<InviteState, InviteAction> store(InviteState(host, "Mac", all), invite_reducer());
//   store.send(InviteAction::shareButtonTapped(), [](InviteState& s) { s.phase = Phase::creating(); });
//   store.receive(InviteAction::createResponse(invitation), [&](InviteState& s) { s.phase = Phase::created(invitation); });
//   store.receive(InviteAction::delegate(Delegate::created));
//
// send() reduces an action and checks that the state became what `expect` makes
// of the state before it (no `expect`: unchanged). receive() lets the effects
// run until the next action comes back, checks it equals `expected` and reduces
// it the same way. Actions that a reducer feeds back with Effect::send are
// received next, before those of run effects.
//
// Effects run on the test store's own io_context on the test thread; send() and
// receive() let them run until they wait (under a manual clock, advance the
// clock and then receive).
// finish(), which the destructor calls, fails when an action came back that no
// receive() took, or an effect still runs; cancel a long-running effect with the
// StoreTask its send() returned. State and Action need == and are printed by
// GoogleTest's printer.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "feature_store/effect.hpp"
#include "feature_store/running_effect.hpp"
#include "feature_store/store.hpp"
#include "runtime/executor.hpp"

namespace feature_store {

template <class State, class Action>
class TestStore {
 public:
  using Expect = std::function<void(State&)>;

  TestStore(State initial, Reducer<State, Action> reducer)
      : state_(std::move(initial)), reducer_(std::move(reducer)) {}
  ~TestStore() {
    if (!finished_) finish(std::source_location::current(), /*from_destructor=*/true);
  }
  TestStore(const TestStore&) = delete;
  TestStore& operator=(const TestStore&) = delete;

  const State& state() const noexcept { return state_; }
  boost::asio::io_context& io() noexcept { return io_; }
  /// Lets every effect that can run, run (without moving any clock).
  void run() { runtime::run_until_idle(io_); }
  /// Run effects started and not yet ended.
  std::size_t running_effects() const noexcept { return running_.size(); }

  StoreTask send(Action action, Expect expect = {}, std::source_location loc = std::source_location::current()) {
    if (!received_.empty()) {
      fail(loc, "Must handle " + std::to_string(received_.size()) +
                    " received action(s) before sending an action; the first: " + print(received_.front()));
    }
    std::vector<std::weak_ptr<detail::RunningEffect>> started;
    reduce(action, expect, loc, started);
    run();  // effects start at once, as they would on a live store
    return StoreTask(std::move(started));
  }

  void receive(const Action& expected, Expect expect = {}, std::source_location loc = std::source_location::current()) {
    run();
    if (received_.empty()) {
      fail(loc, "Expected to receive " + print(expected) + ", but no action came back" +
                    (running_.empty() ? std::string() : " (" + std::to_string(running_.size()) + " effect(s) still run)"));
      return;
    }
    Action got = std::move(received_.front());
    received_.pop_front();
    if (!(got == expected)) {
      fail(loc, "Received an unexpected action.\n  expected: " + print(expected) + "\n  received: " + print(got));
    }
    std::vector<std::weak_ptr<detail::RunningEffect>> ignored;
    reduce(got, expect, loc, ignored);
    run();
  }

  /// Drops the actions received so far without checking them.
  void skip_received() {
    run();
    received_.clear();
  }

  void finish(std::source_location loc = std::source_location::current()) { finish(loc, false); }

 private:
  void finish(std::source_location loc, bool from_destructor) {
    finished_ = true;
    run();
    if (!received_.empty()) {
      std::string list;
      for (const auto& a : received_) list += "\n  " + print(a);
      fail(loc, std::to_string(received_.size()) + " received action(s) were not asserted:" + list);
      received_.clear();
    }
    if (!running_.empty()) {
      fail(loc, std::to_string(running_.size()) +
                    " effect(s) still run at the end of the test; cancel them with the task of their send()");
    }
    auto still = std::move(running_);
    for (auto& [id, effect] : still) effect->cancel();
    run();
    (void)from_destructor;
  }

  void reduce(const Action& action, const Expect& expect, const std::source_location& loc,
              std::vector<std::weak_ptr<detail::RunningEffect>>& started) {
    State expected = state_;
    if (expect) expect(expected);
    Effect<Action> effect = reducer_(state_, action);
    if (!(state_ == expected)) {
      fail(loc, "The state after " + print(action) + " differs.\n  expected: " + print(expected) +
                    "\n  actual:   " + print(state_));
    }
    std::deque<Action> immediate;
    for (auto& item : effect.items()) {
      if (item.index() == 0) {
        immediate.push_back(std::move(std::get<0>(item)));
      } else {
        started.push_back(start(std::move(std::get<1>(item))));
      }
    }
    // Fed-back actions come before anything the run effects send.
    for (auto it = immediate.rbegin(); it != immediate.rend(); ++it) received_.push_front(std::move(*it));
  }

  std::weak_ptr<detail::RunningEffect> start(typename Effect<Action>::Body body) {
    const auto id = next_effect_++;
    auto effect = detail::start_effect<Action>(
        io_.get_executor(), io_.get_executor(), std::move(body),
        [this](Action a) { received_.push_back(std::move(a)); }, [this, id] { running_.erase(id); });
    running_.emplace(id, effect);
    return effect;
  }

  static std::string print(const auto& value) { return ::testing::PrintToString(value); }

  static void fail(const std::source_location& loc, const std::string& message) {
    ADD_FAILURE_AT(loc.file_name(), static_cast<int>(loc.line())) << message;
  }

  boost::asio::io_context io_;
  State state_;
  Reducer<State, Action> reducer_;
  std::deque<Action> received_;
  std::map<std::uint64_t, std::shared_ptr<detail::RunningEffect>> running_;
  std::uint64_t next_effect_ = 0;
  bool finished_ = false;
};

}  // namespace feature_store
