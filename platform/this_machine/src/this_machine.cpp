/*
 * Gathers what the computer tells about itself: a name, a model, a hashed machine id, whether it
 * has a battery of its own, and which probed ports answer. `read` asks hostname1 over the system
 * bus first and fills the gaps from the kernel and sysfs; `setup` runs the port probes side by
 * side and then looks for a battery. A source that is missing or blank leaves its value to the
 * next source, or absent, and is not reported as an error. Bus address, file locations and probe
 * host come in through `Sources`.
 */
#include "this_machine/this_machine.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include "crypto/sha2.hpp"
#include "encoding/text.hpp"
#include "encoding/utf8.hpp"
#include "this_machine/tcp_probe.hpp"

namespace this_machine {

namespace {

namespace fs = std::filesystem;

constexpr const char* kHostname1 = "org.freedesktop.hostname1";
constexpr const char* kHostnamePath = "/org/freedesktop/hostname1";
// hostname1 is started on demand; a computer without it is not waited for long.
constexpr std::chrono::seconds kHostnameTimeout{5};
// Files under /sys and /etc that are larger than this are not what we look for.
constexpr std::size_t kMaxFileSize = 4096;

std::string trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// The first line of a small file, surrounding blanks dropped; nothing when it cannot be read.
std::optional<std::string> first_line(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxFileSize, '\0');
  // A file shorter than the buffer ends this read with the stream's fail bit set, which is
  // expected: gcount still tells how many bytes arrived, and the resize drops the rest.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  // Without a newline, find gives npos and substr takes the whole text. An empty file gives an
  // empty string, not nothing, so callers still have to check for blanks.
  return trim(std::string_view(text).substr(0, text.find('\n')));
}

// Invalid UTF-8 sequences become U+FFFD, one per byte that does not start a valid sequence.
std::string valid_utf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (auto c = encoding::decode_utf8_next(s, i)) {
      out.append(s.substr(i, c->len));
      i += c->len;
    } else {
      encoding::append_utf8(out, U'\uFFFD');
      // Passing over a single byte lets decoding resume right after it: "Model\xff 9" loses only
      // the \xff and keeps the space and the 9.
      ++i;
    }
  }
  return out;
}

// Turns a blank value into nothing, so that a caller can fall through to its next source; trimming
// comes first so that " " counts as blank.
std::optional<std::string> non_empty(std::string s) {
  s = trim(s);
  if (s.empty()) return std::nullopt;
  return valid_utf8(s);
}

// The string properties of hostname1; empty when it is not there.
runtime::Awaitable<std::map<std::string, std::string>> hostname_properties(dbus::BusAddress bus,
                                                                           runtime::Executor ex) {
  // Every way out below returns what was collected so far, so a failure looks to `read` like keys
  // that are not there.
  std::map<std::string, std::string> found;
  auto connection = co_await dbus::BusConnection::open(std::move(bus), std::move(ex), kHostnameTimeout);
  if (!connection) co_return found;
  dbus::MethodCall call{kHostname1, kHostnamePath, "org.freedesktop.DBus.Properties", "GetAll",
                        [](dbus::MessageWriter& w) { w.append_string(kHostname1); }};
  auto reply = co_await (*connection)->call(std::move(call), kHostnameTimeout);
  if (!reply) co_return found;
  auto entered = reply->enter('a', "{sv}");
  if (!entered || !*entered) co_return found;
  // Bounded by the reply's own entries.
  for (;;) {
    auto entry = reply->enter('e', "sv");
    if (!entry || !*entry) break;
    auto key = reply->read_string();
    if (!key) break;
    auto inner = reply->peek();
    // Only string variants are kept. Others are skipped whole, so that in both branches the reader
    // ends up behind the value, ready to leave the entry.
    if (inner && inner->first == 'v' && inner->second == "s") {
      if (!reply->enter('v', "s")) break;
      auto value = reply->read_string();
      if (!value || !reply->exit()) break;
      found.emplace(std::move(*key), std::move(*value));
    } else if (!reply->skip("v")) {
      break;
    }
    // Leaves the dict entry; the exit above left the variant inside it. The next entry can only be
    // entered from the array's level.
    if (!reply->exit()) break;
  }
  co_return found;
}

std::string host_name() {
  std::array<char, 256> buffer{};
  // One byte is held back and the buffer starts zeroed, so the text is terminated even if the name
  // was cut to fit.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return std::string(buffer.data());
}

// Gives back the port itself, so `setup` need not remember which task probed which port. The host
// is taken by value because the coroutine may run after the caller's string is gone.
runtime::Awaitable<std::optional<std::uint16_t>> probe(std::string host, std::uint16_t port) {
  bool accepts = co_await tcp_port_accepts(std::move(host), port, kProbeTimeout);
  if (!accepts) co_return std::nullopt;
  co_return port;
}

}  // namespace

// Only the trimmed first line is hashed, so the file's text and the bare id give the same mark.
// Sixteen digest bytes become 32 hex digits; a change to prefix, trimming or length changes the
// marks.
std::optional<std::string> ThisMachine::directory_mark(std::string_view machine_id) {
  auto id = trim(machine_id.substr(0, machine_id.find('\n')));
  if (id.empty()) return std::nullopt;
  auto digest = crypto::sha256(std::string(kMarkPrefix) + id);
  return encoding::hex_encode(encoding::ByteSpan(digest.data(), 16));
}

bool ThisMachine::has_internal_battery(const std::string& sysfs_root) {
  std::error_code ec;
  fs::directory_iterator supplies(fs::path(sysfs_root) / "class" / "power_supply", ec);
  if (ec) return false;
  for (const auto& supply : supplies) {
    // A type that cannot be read is nullopt, which equals no string, so the supply is passed over.
    if (first_line(supply.path() / "type") != "Battery") continue;
    // "Device" batteries power a peripheral; a missing scope is the system's own.
    if (first_line(supply.path() / "scope") == "Device") continue;
    return true;
  }
  return false;
}

runtime::Awaitable<Facts> ThisMachine::read(Sources sources, runtime::Executor ex) {
  auto properties = co_await hostname_properties(sources.system_bus, ex);
  auto property = [&](const char* key) -> std::optional<std::string> {
    auto it = properties.find(key);
    return it == properties.end() ? std::nullopt : non_empty(it->second);
  };
  Facts facts;
  auto name = property("PrettyHostname");
  if (!name) name = property("StaticHostname");
  if (!name) name = non_empty(host_name());
  facts.name = name.value_or(std::string(kFallbackName));
  facts.model = property("HardwareModel");
  if (!facts.model) {
    auto dmi = first_line(fs::path(sources.sysfs_root) / "class" / "dmi" / "id" / "product_name");
    if (dmi) facts.model = non_empty(*dmi);
  }
  if (auto id = first_line(sources.machine_id_path)) facts.directory_mark = directory_mark(*id);
  co_return facts;
}

runtime::Awaitable<MachineSetup> ThisMachine::setup(Sources sources, runtime::Executor ex) {
  std::vector<runtime::Task<std::optional<std::uint16_t>>> probes;
  // All probes are spawned before the first is joined, so their waits overlap instead of adding
  // up.
  for (auto port : kProbedPorts) {
    probes.push_back(runtime::spawn<std::optional<std::uint16_t>>(ex, probe(sources.probe_host, port)));
  }
  MachineSetup setup;
  for (auto& p : probes) {
    auto answered = co_await p.join();
    if (answered) setup.answering_ports.insert(*answered);
  }
  setup.is_portable = has_internal_battery(sources.sysfs_root);
  co_return setup;
}

}  // namespace this_machine
