// The remote map: one actor per remote, messages carried over to a restarted actor in order,
// forgotten remotes keeping their mapped address, failures contained.

#include "actor_remote_map.hpp"

#include <gtest/gtest.h>

#include "coroutine_harness/runtime_test.hpp"
#include "diagnostics/issue.hpp"
#include "scripted_connection.hpp"

namespace pellok {
namespace {

using testing::id_of;
using testing::numbered;
using testing::numbers;

// Actors that read nothing: they keep what is sent to them queued until the test stops them,
// then hand it back as leftovers (or throw, when told to).
struct Actors {
  struct One {
    EndpointId id;
    std::vector<int> initial;
    bool stop = false;
    bool fail = false;
  };
  std::vector<std::shared_ptr<One>> started;
  runtime::Notify changed;

  RemoteActorBody body() {
    return [this](RemoteActorStart start) -> runtime::Awaitable<RemoteActorExit> {
      auto me = std::make_shared<One>(One{start.id, numbers(start.initial)});
      started.push_back(me);
      // Named, not a temporary of the await (docs/compiler-notes.md: "A temporary in a
      // `co_await` expression is destroyed twice when the coroutine throws later").
      auto told = [me] { return me->stop || me->fail; };
      co_await changed.wait_until(told);
      if (me->fail) throw std::runtime_error("boom");
      start.inbox.close();
      std::vector<RemoteStateMessage> leftovers;
      for (std::size_t n = start.inbox.size(); n > 0; --n) {
        std::optional<RemoteStateMessage> m;
        if (start.inbox.try_recv(m) != runtime::TryRecv::Received) break;
        leftovers.push_back(std::move(*m));
      }
      co_return RemoteActorExit{start.id, std::move(leftovers)};
    };
  }
  void stop(std::size_t k) {
    started.at(k)->stop = true;
    changed.notify_all();
  }
  void fail(std::size_t k) {
    started.at(k)->fail = true;
    changed.notify_all();
  }
};

class ActorRemoteMapTest : public coroutine_harness::RuntimeTest {
 protected:
  ActorRemoteMapTest() {
    shared = std::make_shared<SocketShared>();
    map = std::make_shared<ActorRemoteMap>(RemoteMapInputs{ex(), shared, nullptr, token, &clock_, nullptr, {}}, actors.body());
  }
  ~ActorRemoteMapTest() override {
    // The test's actors wait on `actors`: end them before it goes.
    map.reset();
    run();
  }
  // Runs a send on the map to its end.
  void send(const EndpointId& id, RemoteStateMessage m) {
    auto t = runtime::spawn<void>(ex(), map->send_to_actor(id, std::move(m)));
    run();
    ASSERT_TRUE(t.is_finished());
  }
  runtime::Task<EndpointId> next_stopped() { return runtime::spawn<EndpointId>(ex(), map->next_stopped_actor()); }

  runtime::CancellationToken token;
  std::shared_ptr<SocketShared> shared;
  Actors actors;
  std::shared_ptr<ActorRemoteMap> map;
};

TEST_F(ActorRemoteMapTest, OneActorPerRemoteAndNothingStartedByALookup) {
  EXPECT_EQ(map->get(id_of(1)), std::nullopt);
  send(id_of(1), numbered(1));
  send(id_of(1), numbered(2));
  send(id_of(2), numbered(3));
  EXPECT_EQ(actors.started.size(), 2u);
  EXPECT_EQ(map->size(), 2u);
  EXPECT_EQ(map->get(id_of(1))->max_capacity() - map->get(id_of(1))->capacity(), 2u);
}

TEST_F(ActorRemoteMapTest, TwoQueuedAndAThirdMakeOneNewActorWithAllThreeInOrder) {
  send(id_of(1), numbered(1));
  send(id_of(1), numbered(2));
  actors.stop(0);
  run();
  send(id_of(1), numbered(3));
  ASSERT_EQ(actors.started.size(), 2u);
  EXPECT_EQ(actors.started[1]->initial, (std::vector<int>{1, 2, 3}));
  // The socket actor's collection finds nothing left to do for it.
  auto stopped = next_stopped();
  run();
  EXPECT_FALSE(stopped.is_finished());
  EXPECT_EQ(map->size(), 1u);
}

TEST_F(ActorRemoteMapTest, AnExitCollectedBeforeTheSendIsCarriedOverToo) {
  send(id_of(1), numbered(1));
  actors.stop(0);
  auto stopped = next_stopped();
  run();
  ASSERT_TRUE(stopped.is_finished());
  send(id_of(1), numbered(2));  // before the socket actor handled the exit
  map->actor_stopped(id_of(1));  // then nothing more happens
  ASSERT_EQ(actors.started.size(), 2u);
  EXPECT_EQ(actors.started[1]->initial, (std::vector<int>{1, 2}));
  EXPECT_TRUE(map->get(id_of(1)).has_value());
}

TEST_F(ActorRemoteMapTest, AnEmptyExitForgetsTheRemoteWhichKeepsItsMappedAddress) {
  send(id_of(1), numbered(1));
  const auto mapped = shared->mapped_addrs.endpoint_addrs->get(id_of(1));
  ASSERT_TRUE(mapped.has_value());
  // An actor that read its message ends with an empty inbox: simulate by restarting through a
  // stop with nothing queued.
  actors.stop(0);
  run();
  auto first = next_stopped();
  run();
  ASSERT_TRUE(first.is_finished());
  map->actor_stopped(id_of(1));  // leftovers [1]: restarted
  run();
  ASSERT_EQ(actors.started.size(), 2u);
  actors.stop(1);  // the restarted actor had everything as initial messages: nothing queued
  auto second = next_stopped();
  run();
  ASSERT_TRUE(second.is_finished());
  map->actor_stopped(id_of(1));
  EXPECT_EQ(map->get(id_of(1)), std::nullopt);
  send(id_of(1), numbered(2));
  EXPECT_EQ(actors.started.size(), 3u);
  EXPECT_EQ(shared->mapped_addrs.endpoint_addrs->get(id_of(1)), mapped);
  EXPECT_EQ(shared->mapped_addrs.endpoint_addrs->size(), 1u);
}

TEST_F(ActorRemoteMapTest, OtherRemotesEndedOnTheWayAreRestartedOrForgotten) {
  send(id_of(1), numbered(1));  // actor 0
  send(id_of(2), numbered(2));  // actor 1
  send(id_of(3), numbered(3));  // actor 2
  actors.stop(1);
  run();
  actors.stop(2);
  run();
  actors.stop(0);
  run();
  // Remotes 2 and 3 ended first: each is restarted with its leftover on the way.
  send(id_of(1), numbered(4));
  ASSERT_EQ(actors.started.size(), 6u);
  EXPECT_EQ(actors.started[3]->initial, (std::vector<int>{2}));
  EXPECT_EQ(actors.started[4]->initial, (std::vector<int>{3}));
  EXPECT_EQ(actors.started[5]->initial, (std::vector<int>{1, 4}));
  EXPECT_EQ(map->size(), 3u);
}

TEST_F(ActorRemoteMapTest, AFailingActorIsReportedAndCountsAsEndedWithoutLeftovers) {
  diagnostics::IssueCapture issues;
  send(id_of(1), numbered(1));
  actors.fail(0);
  auto stopped = next_stopped();
  run();
  ASSERT_TRUE(stopped.is_finished());
  map->actor_stopped(id_of(1));
  EXPECT_EQ(map->get(id_of(1)), std::nullopt);
  ASSERT_EQ(issues.count(), 1u);
  EXPECT_NE(issues.messages()[0].find("boom"), std::string::npos);
}

TEST_F(ActorRemoteMapTest, DatagramsAndNetworkChangesNeverWaitNorStartActors) {
  EXPECT_FALSE(map->try_send_datagram(id_of(1), SendDatagram{}));
  EXPECT_EQ(actors.started.size(), 0u);
  send(id_of(1), numbered(1));
  for (int i = 0; i < 15; ++i) EXPECT_TRUE(map->try_send_datagram(id_of(1), SendDatagram{}));
  EXPECT_FALSE(map->try_send_datagram(id_of(1), SendDatagram{}));  // 16 queued: full
  map->network_change(true);  // missed by the full inbox, no wait
  // A send waits for room and keeps its message meanwhile.
  auto waiting = runtime::spawn<void>(ex(), map->send_to_actor(id_of(1), numbered(9)));
  run();
  EXPECT_FALSE(waiting.is_finished());
  actors.stop(0);
  run();
  ASSERT_TRUE(waiting.is_finished());
  ASSERT_EQ(actors.started.size(), 2u);
  EXPECT_EQ(actors.started[1]->initial, (std::vector<int>{1, 9}));
}

}  // namespace
}  // namespace pellok
