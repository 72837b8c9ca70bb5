/*
 * Connects the menu's signal client to the process's AmbrelSwitch. Posting goes straight through,
 * while listening runs a forwarding task that copies each delivery into a stream the caller owns.
 * Either end can stop it: the listener running out finishes the stream, and dropping the stream
 * aborts the task.
 */
#include "ambrel_menu_feature/menu_switch_signal.hpp"

#include <memory>

#include "ambrel_hosting/ambrel_switch.hpp"
#include "dependencies/unimplemented.hpp"
#include "runtime/errors.hpp"

namespace ambrel_menu_feature {

namespace {

// Forwards a listener's deliveries into the stream until the consumer drops it.
runtime::Awaitable<void> forward(ambrel_hosting::AmbrelSwitch::Postings postings,
                                 runtime::StreamProducer<std::monostate> producer) {
  for (;;) {
    const bool delivered = co_await postings.next();
    if (!delivered) break;
    // Terminated means nobody reads the stream any more, so waiting for further deliveries would
    // be pointless.
    if (producer.yield(std::monostate{}) == runtime::YieldResult::Terminated) break;
  }
  producer.finish();
}

}  // namespace

SwitchPostings ended_postings() {
  auto [producer, stream] = runtime::make_stream<std::monostate>(runtime::StreamBuffering::unbounded());
  producer.finish();
  return std::move(stream);
}

MenuSwitchSignalClient MenuSwitchSignalClient::live_value() {
  return {
      .post = []() -> runtime::Awaitable<void> {
        auto signal = ambrel_hosting::AmbrelSwitch::shared();
        co_await signal->post();
      },
      .postings = []() -> runtime::Awaitable<SwitchPostings> {
        auto signal = ambrel_hosting::AmbrelSwitch::shared();
        auto postings = co_await signal->postings();
        // Deliveries carry no value, so a slow reader loses nothing when only the newest 64 are
        // kept: one reread catches up with all of them.
        auto [producer, stream] = runtime::make_stream<std::monostate>(runtime::StreamBuffering::newest_n(64));
        auto ex = co_await boost::asio::this_coro::executor;
        // Shared ownership lets the termination handler keep the task and abort it even while it
        // waits for a delivery.
        auto task = std::make_shared<runtime::Task<void>>(
            runtime::spawn<void>(ex, forward(std::move(postings), producer)));
        // The forwarder lives as long as someone reads the stream.
        producer.on_termination([task](runtime::StreamTermination) { task->abort(); });
        co_return std::move(stream);
      },
  };
}

MenuSwitchSignalClient MenuSwitchSignalClient::test_value() {
  constexpr const char* kClient = "AmbrelSwitchSignalClient";
  return {
      .post = dependencies::unimplemented(kClient, "post"),
      .postings = dependencies::unimplemented(kClient, "postings", [] { return ended_postings(); }),
  };
}

}  // namespace ambrel_menu_feature
