// The reach switch's signal on a private session bus.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "ambrel_hosting/ambrel_switch.hpp"
#include "bus_fixture/bus_fixture.hpp"
#include "coroutine_harness/drive.hpp"

namespace ambrel_hosting {
namespace {

using namespace std::chrono_literals;
using coroutine_harness::drive;

class SwitchTest : public ::testing::Test {
 protected:
  std::shared_ptr<AmbrelSwitch> make_switch() {
    return std::make_shared<AmbrelSwitch>(dbus::BusAddress::at(bus.address()), io.get_executor());
  }
  bool delivered(AmbrelSwitch::Postings& p) { return drive(io, p.next(), 10s); }
  // Whether a delivery is waiting: a duplicate would have arrived well before the
  // second post's own delivery was read, so a short look is enough.
  bool has_pending(AmbrelSwitch::Postings& p) {
    auto task = runtime::spawn<bool>(io.get_executor(), p.next());
    coroutine_harness::drive_for(io, 200ms);
    if (task.is_finished()) return true;
    task.abort();
    coroutine_harness::drive_for(io, 10ms);
    return false;
  }

  bus_fixture::PrivateBus bus;
  boost::asio::io_context io;
};

TEST_F(SwitchTest, EachPostReachesEachListenerOnce) {
  const auto here = make_switch();
  const auto elsewhere = make_switch();  // stands for another process's switch
  auto first = drive(io, here->postings(), 20s);
  auto second = drive(io, here->postings(), 20s);
  auto other = drive(io, elsewhere->postings(), 20s);

  drive(io, here->post(), 20s);
  // The other process's post goes out after this one's has been routed, so its
  // delivery comes after any echo of this one.
  drive(io, elsewhere->post(), 20s);
  for (auto* listener : {&first, &second}) {
    EXPECT_TRUE(delivered(*listener));  // this process's post, directly
    EXPECT_TRUE(delivered(*listener));  // the other's, over the bus
    EXPECT_FALSE(has_pending(*listener));
  }
  EXPECT_TRUE(delivered(other));  // this process's post, over the bus
  EXPECT_TRUE(delivered(other));  // its own, directly
  EXPECT_FALSE(has_pending(other));
}

}  // namespace
}  // namespace ambrel_hosting
