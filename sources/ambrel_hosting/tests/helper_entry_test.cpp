// The entry of the sharing helper of the variant inside the main product: its
// leave listener answers the login item's real leave handshake on a private
// session bus.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "bus_fixture/bus_fixture.hpp"
#include "hosting_fakes.hpp"
#include "login_item/login_item_client.hpp"
#include "switch_signal/notification_stream.hpp"

namespace ambrel_hosting {
namespace {

using sync_runtime_models::SyncRuntimeAccount;
using sync_runtime_models::SyncRuntimeAccountProbe;
namespace fs = std::filesystem;

class HelperEntryTest : public HostingTest {
 protected:
  HelperEntryTest() {
    // A host serves, so each leave is announced to its peers.
    serving_.set(std::make_shared<FakeHost>(Bytes(32, 1), &journal_));
  }
  ~HelperEntryTest() override {
    if (entry_ && !entry_->done()) {
      entry_->cancel();
      settle([this] { return entry_->done(); });
    }
  }

  dbus::BusAddress bus() const { return dbus::BusAddress::at(bus_.address()); }

  // Starts the helper's entry and waits until it serves: by then its leave listener is registered.
  void start_entry() {
    auto [in, changes] = runtime::make_stream<AccountChange>();
    changes_in_ = in;
    // No account can be told yet: serving waits, asking again on each change.
    SyncRuntimeAccountProbe probe([asked = asked_] { return nobody(asked); });
    entry_ = coroutine_harness::start(io_, helper_->run(std::move(probe), std::move(changes), bus()));
    ASSERT_TRUE(settle([this] { return *asked_ > 0; }));
  }
  static runtime::Awaitable<SyncRuntimeAccount> nobody(std::shared_ptr<int> asked) {
    ++*asked;
    co_return SyncRuntimeAccount::unavailable();
  }
  int leavings() const { return count("leaving"); }
  // Listens for the helper's answers as the login item does.
  runtime::Awaitable<void> open_left(std::optional<switch_signal::NotificationStream>* out) {
    auto registration = switch_signal::notification_stream(bus(), ex(), switch_signal::Notification::Left);
    *out = co_await std::move(registration);
  }
  // Whether a delivery is waiting on `s` (it would have arrived within moments).
  bool has_pending(switch_signal::NotificationStream& s) {
    auto next = runtime::spawn<bool>(ex(), s.next());
    settle([&] { return next.is_finished(); }, std::chrono::milliseconds(200));
    if (next.is_finished()) return true;
    next.abort();
    settle([&] { return next.is_finished(); });
    return false;
  }

  bus_fixture::PrivateBus bus_;
  std::shared_ptr<int> asked_ = std::make_shared<int>(0);
  std::optional<runtime::StreamProducer<AccountChange>> changes_in_;
  std::optional<coroutine_harness::Spawned<std::monostate>> entry_;
};

TEST_F(HelperEntryTest, TheLoginItemsUnregisterIsAnsweredByTheHelperWithoutWaitingOutItsBound) {
  start_entry();
  const auto helper_program = dir_.path() / "apps" / "kestrune-ambrel-helper";
  fs::create_directories(helper_program.parent_path());
  std::ofstream(helper_program) << "#!/bin/sh\n";
  ::chmod(helper_program.c_str(), 0755);
  login_item::AmbrelLoginItemClient item(helper_program, bus(), ex(), dir_.path() / "autostart");
  ASSERT_TRUE(item.register_item());

  // The manual clock never moves: only the helper's "left" can end the leave wait.
  auto unregistered = coroutine_harness::start(io_, item.unregister());
  ASSERT_TRUE(settle([&] { return unregistered.done(); }));
  ASSERT_FALSE(unregistered.failed());
  EXPECT_TRUE(static_cast<bool>(unregistered.get()));
  EXPECT_EQ(item.status(), login_item::LoginItemStatus::NotRegistered);
  EXPECT_EQ(leavings(), 1);
  EXPECT_EQ(count("left"), 1);
}

TEST_F(HelperEntryTest, EachLeaveRequestIsAnsweredInTurnUntilServingEnds) {
  start_entry();
  std::optional<switch_signal::NotificationStream> stream;
  auto opened = coroutine_harness::start(io_, open_left(&stream));
  ASSERT_TRUE(settle([&] { return opened.done(); }));
  ASSERT_TRUE(stream && stream->registered());
  auto& left = *stream;

  for (int i = 0; i < 2; ++i) {
    auto posted = coroutine_harness::start(
        io_, switch_signal::post_notification(bus(), ex(), switch_signal::Notification::Leave));
    ASSERT_TRUE(settle([&] { return posted.done(); }));
  }
  for (int answered = 1; answered <= 2; ++answered) {
    auto heard = coroutine_harness::start(io_, left.next());
    ASSERT_TRUE(settle([&] { return heard.done(); }));
    EXPECT_TRUE(heard.get());
    // The leaving was announced before its answer.
    EXPECT_GE(leavings(), answered);
  }
  EXPECT_EQ(leavings(), 2);
  EXPECT_FALSE(has_pending(left));

  // Once serving ends (here: the entry is cancelled) nothing is answered any more.
  entry_->cancel();
  ASSERT_TRUE(settle([this] { return entry_->done(); }));
  auto posted = coroutine_harness::start(
      io_, switch_signal::post_notification(bus(), ex(), switch_signal::Notification::Leave));
  ASSERT_TRUE(settle([&] { return posted.done(); }));
  EXPECT_FALSE(has_pending(left));
  EXPECT_EQ(leavings(), 2);
}

}  // namespace
}  // namespace ambrel_hosting
