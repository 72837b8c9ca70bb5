// The publishing task's timing on the manual clock, over an upload that the test scripts.
#include <gtest/gtest.h>

#include <deque>

#include "coroutine_harness/coroutine_harness.hpp"
#include "pellok/beacon_publisher.hpp"
#include "pellok/beacon_relay_error.hpp"
#include "pellok_dns/endpoint_info.hpp"

namespace pellok {
namespace {

using namespace std::chrono_literals;
using coroutine_harness::start;

// Runs one publishing task against a fake upload. A test sends data through `sender`, calls run()
// so the task reacts, then moves the manual clock; `uploads` shows when each attempt was made and
// with which packet, while `script` decides how it ends.
class PublisherTest : public coroutine_harness::RuntimeTest {
 protected:
  struct Upload {
    runtime::Duration at;
    SignedPacket packet;
  };

  PublisherTest() {
    auto [tx, rx] = runtime::watch<std::optional<EndpointData>>(std::nullopt);
    sender = std::move(tx);
    task = start(io_, run_publish(std::move(rx), key, PublishSettings{30, 300s, outcome}, [this](const SignedPacket& p) {
      return upload(p);
    }));
    // Lets the task start and reach its wait for data before the test body does anything.
    run();
  }

  // Takes the packet by value so that the coroutine owns it, whereas the callback that calls this
  // holds a mere reference. The attempt is recorded before its outcome is chosen, so `uploads`
  // counts failed attempts as well.
  runtime::Awaitable<diagnostics::Result<void>> upload(SignedPacket p) {
    uploads.push_back({clock_.now() - t0, std::move(p)});
    // An exhausted script means success, so tests list statuses just as far as they matter. An
    // entry of 204 is a success placed between failures.
    if (!script.empty()) {
      const auto status = script.front();
      script.pop_front();
      if (status != 204) co_return http_request_error(status);
    }
    co_return diagnostics::Result<void>{};
  }

  static EndpointData data(const std::string& relay) {
    return EndpointData{{*pellok_base::RelayUrl::parse(relay)}, std::nullopt};
  }

  std::vector<runtime::Duration> times() const {
    std::vector<runtime::Duration> out;
    for (const auto& u : uploads) out.push_back(u.at);
    return out;
  }

  std::shared_ptr<PublishOutcome> outcome = std::make_shared<PublishOutcome>();
  std::shared_ptr<const SecretKey> key = std::make_shared<SecretKey>(SecretKey::from_bytes(std::array<std::uint8_t, 32>{7}));
  // Read when the fixture is built, so the recorded times count from the start of the test. It is
  // initialized before the constructor body starts the task that reaches upload().
  const runtime::Instant t0 = clock_.now();
  std::vector<Upload> uploads;
  std::deque<unsigned> script;  // statuses of the next uploads (204: success)
  runtime::WatchSender<std::optional<EndpointData>> sender;
  coroutine_harness::Spawned<std::monostate> task{nullptr};  // made in the constructor
};

TEST_F(PublisherTest, NothingIsPublishedUntilThereIsData) {
  advance(1000s);
  EXPECT_TRUE(uploads.empty());
  sender.send(data("https://relay.example/"));
  run();
  // The first upload falls at the moment the data was sent, so the 1000 s of waiting neither
  // delayed it nor caused an empty publication.
  ASSERT_EQ(times(), std::vector<runtime::Duration>{1000s});
  const auto info = pellok_dns::EndpointInfo::from_signed_packet(uploads[0].packet).value();
  EXPECT_EQ(info.endpoint_id, key->public_key());
  EXPECT_EQ(info.data, data("https://relay.example/"));
}

TEST_F(PublisherTest, ASuccessIsRepublishedEveryFiveMinutes) {
  sender.send(data("https://relay.example/"));
  run();
  // One second short of the 300 s interval, so a republication that came early would show here as
  // a second upload.
  advance(299s);
  EXPECT_EQ(uploads.size(), 1U);
  advance(1s);
  advance(300s);
  EXPECT_EQ(times(), (std::vector<runtime::Duration>{0s, 300s, 600s}));
  // The republished packets carry the same records with a later timestamp.
  EXPECT_GT(uploads[2].packet.timestamp(), uploads[0].packet.timestamp());
}

TEST_F(PublisherTest, FailuresRetryAfterOneTwoThreeSecondsAndASuccessResetsTheCount) {
  // The attempts fall at 0, 1, 3 and 6 s, with delays of 1, 2 and 3 s after the three failures.
  // The success at 6 s sets the next one to 306 s; that one gets 429 and is retried at 307 s, not
  // 310 s, because the count began anew. By then the script is empty, so the retry succeeds.
  script = {500, 500, 500, 204, 429};
  sender.send(data("https://relay.example/"));
  run();
  advance(1s);   // second try
  advance(2s);   // third
  advance(3s);   // fourth: success
  advance(300s);  // republished: fails once more
  advance(1s);   // retried after 1 s again
  EXPECT_EQ(times(), (std::vector<runtime::Duration>{0s, 1s, 3s, 6s, 306s, 307s}));
}

TEST_F(PublisherTest, AChangeDuringAFailureDelayIsPublishedAtOnce) {
  script = {500, 500, 500, 500};
  sender.send(data("https://relay.example/"));
  run();
  advance(1s);
  advance(2s);  // third failure at 3 s: the next try would be at 6 s
  advance(1s);
  // The new data arrives at 4 s, in the middle of the 3 s delay that began at 3 s, and is uploaded
  // without waiting for 6 s.
  sender.send(data("https://other.example/"));
  run();
  ASSERT_EQ(times(), (std::vector<runtime::Duration>{0s, 1s, 3s, 4s}));
  EXPECT_EQ(pellok_dns::EndpointInfo::from_signed_packet(uploads.back().packet)->data, data("https://other.example/"));
  // It failed again (the fourth in a row): 4 s later.
  advance(3s);
  // The time is now 7 s. The abandoned retry planned for 6 s has not fired, and the failure at 4 s
  // holds the next try until 8 s. New data therefore cuts a delay short but does not reset the
  // failure count.
  EXPECT_EQ(uploads.size(), 4U);
  advance(1s);
  EXPECT_EQ(uploads.size(), 5U);
}

TEST_F(PublisherTest, DataThatMakesNoPacketIsRetriedWithTheGrowingDelay) {
  // A record text of more than 255 bytes cannot be encoded.
  sender.send(data("https://" + std::string(250, 'r') + ".example/"));
  run();
  advance(10s);
  // The URL alone has 8 + 250 + 9 = 267 characters, so encoding fails before upload() is reached
  // and no attempt is recorded. The pending timer checked next shows that the task is waiting to
  // retry and has not ended.
  EXPECT_TRUE(uploads.empty());
  EXPECT_EQ(clock_.pending_timers(), 1U);  // waiting 4 s after the fourth failure
  sender.send(data("https://relay.example/"));
  run();
  // Usable data ends the wait at once: the clock has not moved since it was sent.
  EXPECT_EQ(uploads.size(), 1U);
}

TEST_F(PublisherTest, DroppingTheSenderEndsTheTask) {
  sender.send(data("https://relay.example/"));
  run();
  // Move-assigning an empty sender lets go of the old one, which closes the watch. The task is
  // then waiting for its next republication and must notice the closing without the clock moving.
  sender = {};
  run();
  EXPECT_TRUE(task.done());
  EXPECT_FALSE(task.failed());
}

}  // namespace
}  // namespace pellok

namespace pellok {
namespace {

// The service starts a publishing task of its own with the callback below. The fixture's task
// stays idle, as nothing is sent to it.
TEST_F(PublisherTest, TheServiceFiltersAndWakesItsTaskOnlyOnAChange) {
  // Declared before the service because the callback holds a reference to it, so it must outlive
  // the service.
  std::vector<SignedPacket> sent;
  BeaconPublisher service(ex(), key, PublishSettings{}, pellok_base::AddrFilter::relay_only(),
                          [&sent](const SignedPacket& p) -> runtime::Awaitable<diagnostics::Result<void>> {
                            sent.push_back(p);
                            co_return diagnostics::Result<void>{};
                          });
  const auto relay = *pellok_base::RelayUrl::parse("https://relay.example/");
  const auto other = *pellok_base::RelayUrl::parse("https://other.example/");
  const auto ip = *pellok_base::SocketAddr::parse("192.0.2.1:7");
  // A publisher does not look anything up: resolve() gives no stream, even for its own key.
  EXPECT_FALSE(service.resolve(key->public_key()));
  service.publish(EndpointData{{relay, ip}, std::nullopt});
  run();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(*service.current(), (EndpointData{{relay}, std::nullopt}));  // only the relay passes
  service.publish(EndpointData{{ip, relay}, std::nullopt});              // the same once filtered
  run();
  EXPECT_EQ(sent.size(), 1U);
  service.publish(EndpointData{{relay, other}, std::nullopt});
  // Running between the two calls lets the task take each value separately. A watch keeps just the
  // latest one, so two calls in a row could end in a single upload.
  run();
  service.publish(EndpointData{{other, relay}, std::nullopt});  // another order is a change
  run();
  EXPECT_EQ(sent.size(), 3U);
}

TEST_F(PublisherTest, TheOutcomeHoldsTheLastFailureUntilAPublicationSucceeds) {
  EXPECT_FALSE(outcome->last_failure());
  EXPECT_FALSE(outcome->published());
  // The 503 comes at 0 s, the 500 replaces it at 1 s, and the 204 at 3 s clears the failure and
  // sets `published`.
  script = {503, 500, 204};
  sender.send(data("https://relay.example/"));
  run();
  ASSERT_TRUE(outcome->last_failure());
  EXPECT_EQ(http_status_of(*outcome->last_failure()), 503U);
  advance(1s);
  ASSERT_TRUE(outcome->last_failure());
  EXPECT_EQ(http_status_of(*outcome->last_failure()), 500U);
  EXPECT_FALSE(outcome->published());
  advance(2s);
  EXPECT_EQ(uploads.size(), 3U);
  EXPECT_FALSE(outcome->last_failure());
  EXPECT_TRUE(outcome->published());
  // A later failure is told again; the success before it is not forgotten.
  script = {502};
  // The last success was at 3 s, so this reaches the republication at 303 s, which takes the 502.
  advance(300s);
  ASSERT_TRUE(outcome->last_failure());
  EXPECT_TRUE(outcome->published());
}

}  // namespace
}  // namespace pellok
