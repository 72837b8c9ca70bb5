// A network change seen while the network has no usable default route waits: it is handled once
// the network is usable again, looked at after 100 ms and then after doubling delays (deadlines
// 100, 300, 700, 1500, 3100 and 6300 ms after the first change), and handled whatever the state
// once more than 4 s have passed. Changes in between fold their major flag into the waiting one.
//
// Threads: a value of the socket actor; time is handed in.
#pragma once

#include <chrono>
#include <optional>

#include "runtime/clock.hpp"

namespace pellok {

class NetworkChangeDeferral {
 public:
  // A change with `major`. Returns the major flag to handle now with, or none when it waits.
  std::optional<bool> on_change(bool major, bool usable, runtime::Instant now);
  // The deadline passed. Returns the major flag to handle now with, or none (a later deadline).
  std::optional<bool> on_deadline(bool usable, runtime::Instant now);
  [[nodiscard]] std::optional<runtime::Instant> deadline() const noexcept;

 private:
  struct Waiting {
    runtime::Instant began;
    runtime::Instant deadline;
    std::chrono::milliseconds delay;
    bool major = false;
  };
  std::optional<Waiting> waiting_;
};

}  // namespace pellok
