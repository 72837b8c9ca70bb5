#pragma once
// The symbol that shows a kind of computer, from its hardware model code:
// a notebook, one of three desktop families, or a generic desktop computer.
// The model comes from hostname1's HardwareModel, else DMI (the hosting
// service reads it); on Apple hardware it is a code such as "MacBookPro11,1".

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace design_system {

/// Turns a model code into a device type identifier, or nothing.
using DeviceModelResolver = std::function<std::optional<std::string>(std::string_view model)>;

/// Linux keeps no registry of device types: this resolves nothing, so the
/// model code itself is matched against the prefix table.
std::optional<std::string> resolve_device_model(std::string_view model);

/// "macbook", "macmini", "macstudio", "macpro.gen3" or "desktopcomputer".
/// Never fails. A resolved identifier replaces the code; the text is then
/// lower-cased and matched against the seven prefixes in order.
std::string mac_symbol(std::optional<std::string_view> model);
std::string mac_symbol(std::optional<std::string_view> model, const DeviceModelResolver& resolve);

}  // namespace design_system
