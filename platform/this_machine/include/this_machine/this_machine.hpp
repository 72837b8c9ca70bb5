#pragma once
// Facts about the computer the program runs on: the name people see, the
// hardware model, an anonymous mark that names it in the sharing directory,
// and a probe of which local services answer and whether it runs on a
// battery.
//
// Sources, each with its fallback (nothing here fails):
//   name   hostname1's PrettyHostname, else its StaticHostname, else
//          gethostname(), else "Computer"
//   model  hostname1's HardwareModel, else the firmware's product name (DMI),
//          else nothing
//   mark   SHA-256 over kMarkPrefix followed by the machine id, its first 16
//          bytes in lower-case hex; nothing without a machine id. The id
//          itself never leaves the computer.
//   battery  a power supply of type "Battery" whose scope is not "Device"
//          (a mouse's or a headset's battery does not make a laptop)
//
// The name, model and mark are read once at start-up (read()) and kept by the
// caller: a rename while the program runs is seen at the next start.
//
// Threads: read() and setup() on any executor; they do not hop elsewhere
// except for the bus call and the port probes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "dbus/bus_connection.hpp"
#include "runtime/task.hpp"

namespace this_machine {

inline constexpr std::string_view kFallbackName = "Computer";
inline constexpr std::string_view kMarkPrefix = "com.brevanolt.kestrune.ambrel.directory-mark.";
/// The local services the probe asks, in this order: screen sharing, then secure shell.
inline constexpr std::uint16_t kProbedPorts[] = {5900, 22};
inline constexpr std::chrono::seconds kProbeTimeout{1};

/// Where the facts come from; tests point these at fakes.
struct Sources {
  dbus::BusAddress system_bus = dbus::BusAddress::system();
  std::string sysfs_root = "/sys";
  std::string machine_id_path = "/etc/machine-id";
  std::string probe_host = "127.0.0.1";
};

struct Facts {
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> directory_mark;  ///< 32 lower-case hex digits
};

struct MachineSetup {
  std::set<std::uint16_t> answering_ports;  ///< of kProbedPorts, those that accepted a connection
  bool is_portable = false;                 ///< the computer has an internal battery
  bool operator==(const MachineSetup&) const = default;
};

class ThisMachine {
 public:
  /// Reads the name, the model and the mark.
  static runtime::Awaitable<Facts> read(Sources sources, runtime::Executor ex);

  /// Probes kProbedPorts on the probe host at once (each within kProbeTimeout)
  /// and looks for a battery. Every call probes afresh.
  static runtime::Awaitable<MachineSetup> setup(Sources sources, runtime::Executor ex);

  /// The mark of a machine id (its first line, surrounding blanks dropped); nothing for an empty one.
  static std::optional<std::string> directory_mark(std::string_view machine_id);
  /// Whether `sysfs_root`/class/power_supply holds a system battery.
  static bool has_internal_battery(const std::string& sysfs_root);
};

}  // namespace this_machine
