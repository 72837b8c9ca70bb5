/*
 * Keeps at most one waiting change. The owner reports changes to on_change() and calls
 * on_deadline() once the instant from deadline() has come; a returned flag means handle it now and
 * ends the wait.
 */
#include "network_change_deferral.hpp"

namespace pellok {

namespace {
constexpr std::chrono::milliseconds kFirstDelay{100};
constexpr std::chrono::seconds kGiveUpAfter{4};
}  // namespace

std::optional<bool> NetworkChangeDeferral::on_change(bool major, bool usable, runtime::Instant now) {
  if (usable) {
    waiting_.reset();
    return major;
  }
  if (waiting_) {
    // The deadline stays as it was, so a stream of changes cannot put off the next look.
    waiting_->major = waiting_->major || major;
  } else {
    waiting_ = Waiting{now, now + kFirstDelay, kFirstDelay, major};
  }
  return std::nullopt;
}

std::optional<bool> NetworkChangeDeferral::on_deadline(bool usable, runtime::Instant now) {
  if (!waiting_) return std::nullopt;
  // Whole seconds: 4.9 s is still 4.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - waiting_->began);
  // At 3100 ms waited is 3 and the delay doubles to 3200 ms; at 6300 ms it is 6, and the wait
  // ends.
  if (usable || waited > kGiveUpAfter) {
    const bool major = waiting_->major;
    waiting_.reset();
    return major;
  }
  waiting_->delay *= 2;
  waiting_->deadline = now + waiting_->delay;
  return std::nullopt;
}

std::optional<runtime::Instant> NetworkChangeDeferral::deadline() const noexcept {
  if (!waiting_) return std::nullopt;
  return waiting_->deadline;
}

}  // namespace pellok
