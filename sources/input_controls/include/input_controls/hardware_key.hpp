#pragma once
// A key of a hardware keyboard as captured for a remote session.
//
// hidUsage is the key's USB HID keyboard usage (page 7); hidUsageOfEvdevCode
// gives it for a Linux input event code (KEY_*), the code the X server and
// Wayland report as the native scan code minus 8. Codes without a usage give
// nothing.
//
// Threads: values; any thread.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace input_controls {

/// The modifier keys held, one bit each.
class HardwareKeyModifiers {
 public:
  static constexpr std::uint8_t kShift = 1u << 0;
  static constexpr std::uint8_t kControl = 1u << 1;
  static constexpr std::uint8_t kOption = 1u << 2;
  static constexpr std::uint8_t kCommand = 1u << 3;
  static constexpr std::uint8_t kCapsLock = 1u << 4;
  static constexpr std::uint8_t kFunction = 1u << 5;

  constexpr HardwareKeyModifiers() noexcept = default;
  constexpr explicit HardwareKeyModifiers(std::uint8_t rawValue) noexcept : raw_(rawValue) {}
  constexpr HardwareKeyModifiers(std::initializer_list<HardwareKeyModifiers> members) noexcept {
    for (auto m : members) raw_ |= m.raw_;
  }
  static constexpr HardwareKeyModifiers shift() noexcept { return HardwareKeyModifiers(kShift); }
  static constexpr HardwareKeyModifiers control() noexcept { return HardwareKeyModifiers(kControl); }
  static constexpr HardwareKeyModifiers option() noexcept { return HardwareKeyModifiers(kOption); }
  static constexpr HardwareKeyModifiers command() noexcept { return HardwareKeyModifiers(kCommand); }
  static constexpr HardwareKeyModifiers capsLock() noexcept { return HardwareKeyModifiers(kCapsLock); }
  static constexpr HardwareKeyModifiers function() noexcept { return HardwareKeyModifiers(kFunction); }

  constexpr std::uint8_t rawValue() const noexcept { return raw_; }
  constexpr bool isEmpty() const noexcept { return raw_ == 0; }
  constexpr bool contains(HardwareKeyModifiers m) const noexcept { return (raw_ & m.raw_) == m.raw_; }
  constexpr bool isSubset(HardwareKeyModifiers of) const noexcept { return (raw_ & ~of.raw_) == 0; }
  constexpr bool isSuperset(HardwareKeyModifiers of) const noexcept { return of.isSubset(*this); }
  constexpr bool isDisjoint(HardwareKeyModifiers with) const noexcept { return (raw_ & with.raw_) == 0; }
  constexpr HardwareKeyModifiers unioned(HardwareKeyModifiers m) const noexcept { return HardwareKeyModifiers(raw_ | m.raw_); }
  constexpr HardwareKeyModifiers intersection(HardwareKeyModifiers m) const noexcept {
    return HardwareKeyModifiers(raw_ & m.raw_);
  }
  constexpr HardwareKeyModifiers symmetricDifference(HardwareKeyModifiers m) const noexcept {
    return HardwareKeyModifiers(raw_ ^ m.raw_);
  }
  constexpr HardwareKeyModifiers subtracting(HardwareKeyModifiers m) const noexcept {
    return HardwareKeyModifiers(static_cast<std::uint8_t>(raw_ & ~m.raw_));
  }
  /// Adds the members; true when one of them was not there yet.
  constexpr bool insert(HardwareKeyModifiers m) noexcept {
    const bool added = !contains(m);
    raw_ |= m.raw_;
    return added;
  }
  /// Removes the members; those that were there.
  constexpr HardwareKeyModifiers remove(HardwareKeyModifiers m) noexcept {
    const HardwareKeyModifiers was = intersection(m);
    raw_ = static_cast<std::uint8_t>(raw_ & ~m.raw_);
    return was;
  }
  /// Adds the members; those that were there already.
  constexpr HardwareKeyModifiers update(HardwareKeyModifiers m) noexcept {
    const HardwareKeyModifiers was = intersection(m);
    raw_ |= m.raw_;
    return was;
  }
  friend constexpr bool operator==(HardwareKeyModifiers, HardwareKeyModifiers) = default;

 private:
  std::uint8_t raw_ = 0;
};

struct HardwareKeyCapture {
  enum class Phase { Began, Repeated, Ended, Cancelled };

  std::string characters;
  std::string charactersIgnoringModifiers;
  std::int64_t hidUsage = 0;
  HardwareKeyModifiers modifiers;
  Phase phase = Phase::Began;
  friend bool operator==(const HardwareKeyCapture&, const HardwareKeyCapture&) = default;
};

/// The HID keyboard usage of a Linux input event code.
std::optional<std::int64_t> hidUsageOfEvdevCode(std::uint32_t code) noexcept;

}  // namespace input_controls
