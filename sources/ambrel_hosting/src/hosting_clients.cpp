/*
 * Builds the client tables for this machine's facts and for the helper's login item, each in a
 * live and a test form. The name, model and directory mark come from one record for the whole
 * process, filled once by priming or by the first reader, whichever comes first. The setup is not
 * kept there: it is asked for again on each call.
 */
#include "ambrel_hosting/hosting_clients.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "dependencies/unimplemented.hpp"
#include "login_item/login_item_client.hpp"
#include "runtime/executor.hpp"
#include "this_machine/this_machine.hpp"

namespace ambrel_hosting {
namespace {

// `facts` is written only under `once`, and readers pass through the same flag first, so they see
// the finished write.
struct KnownFacts {
  std::once_flag once;
  this_machine::Facts facts;
};

KnownFacts& known_facts() {
  static KnownFacts* const known = new KnownFacts;  // read from any thread until the process ends
  return *known;
}

runtime::Awaitable<void> read_into(this_machine::Facts* out, runtime::Executor ex) {
  *out = co_await this_machine::ThisMachine::read(this_machine::Sources{}, std::move(ex));
}

// The facts, read here on first use when the start-up has not primed them.
const this_machine::Facts& facts() {
  auto& known = known_facts();
  // Other callers wait here while the first one reads. If the read throws, the flag stays unset
  // and the next caller tries again.
  std::call_once(known.once, [&known] {
    // Its own loop: the caller may be any executor's thread, whose loop must not be re-entered.
    boost::asio::io_context io;
    runtime::block_on(io, read_into(&known.facts, io.get_executor()));
  });
  return known.facts;
}

runtime::Awaitable<this_machine::MachineSetup> probe_setup() {
  // The executor is awaited on its own: docs/compiler-notes.md, "A temporary passed to a coroutine
  // beside a `co_await` is destroyed twice".
  auto ex = co_await boost::asio::this_coro::executor;
  auto probed = this_machine::ThisMachine::setup(this_machine::Sources{}, std::move(ex));
  co_return co_await std::move(probed);
}

// The helper is expected beside the running program: /opt/app/bin/main gives
// /opt/app/bin/kestrune-ambrel-helper.
std::filesystem::path helper_program() {
  std::array<char, 4096> self{};
  // readlink writes no closing zero, so `n` gives the length of the path; on failure it is -1 and
  // the fixed path is used.
  const auto n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  const std::filesystem::path program = n > 0 ? std::filesystem::path(std::string(self.data(), static_cast<std::size_t>(n)))
                                              : std::filesystem::path("/usr/bin/kestrune-ambrel");
  return program.parent_path() / "kestrune-ambrel-helper";
}

LoginItemStatus status_of(login_item::LoginItemStatus s) {
  switch (s) {
    case login_item::LoginItemStatus::NotRegistered:
      return LoginItemStatus::NotRegistered;
    case login_item::LoginItemStatus::Enabled:
      return LoginItemStatus::Enabled;
    case login_item::LoginItemStatus::RequiresApproval:
      return LoginItemStatus::RequiresApproval;
    case login_item::LoginItemStatus::NotFound:
      return LoginItemStatus::NotFound;
  }
  return LoginItemStatus::NotFound;
}

// Taking `item` by value keeps the client alive in the coroutine until the call has finished.
runtime::Awaitable<diagnostics::Result<void>> unregister_item(std::shared_ptr<login_item::AmbrelLoginItemClient> item) {
  auto done = item->unregister();
  co_return co_await std::move(done);
}

}  // namespace

void prime_this_machine(const this_machine::Facts& primed) {
  auto& known = known_facts();
  // Does nothing once the facts are read or primed, so priming has to come before the first
  // reader.
  std::call_once(known.once, [&] { known.facts = primed; });
}

// Making the table reads nothing; the first call for a name, model or mark may block while the
// facts are read.
ThisMachineClient ThisMachineClient::live_value() {
  return {
      .name = [] { return facts().name; },
      .model = [] { return facts().model; },
      .directoryMark = [] { return facts().directory_mark; },
      .setup = probe_setup,
  };
}

ThisMachineClient ThisMachineClient::test_value() {
  return {
      .name =
          dependencies::unimplemented("ThisMachineClient", "name", std::string(this_machine::kFallbackName)),
      .model = dependencies::unimplemented("ThisMachineClient", "model"),
      .directoryMark = dependencies::unimplemented("ThisMachineClient", "directoryMark"),
      .setup = dependencies::unimplemented("ThisMachineClient", "setup"),
  };
}

HostingLoginItemClient HostingLoginItemClient::live_value() {
  // The three closures share this one client, which lives as long as any of them.
  auto item = std::make_shared<login_item::AmbrelLoginItemClient>(helper_program(), dbus::BusAddress::session(),
                                                                  runtime::application_pool().executor());
  return {
      .status = [item] { return status_of(item->status()); },
      .register_item = [item] { return item->register_item(); },
      .unregister = [item] { return unregister_item(item); },
  };
}

HostingLoginItemClient HostingLoginItemClient::test_value() {
  return {
      .status = dependencies::unimplemented("AmbrelLoginItemClient", "status", LoginItemStatus::NotRegistered),
      .register_item = dependencies::unimplemented_failing("AmbrelLoginItemClient", "register"),
      .unregister = dependencies::unimplemented_failing("AmbrelLoginItemClient", "unregister"),
  };
}

}  // namespace ambrel_hosting
