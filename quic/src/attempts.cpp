/*
 * Tracks undecided connection attempts in three structures that must agree: a list in arrival
 * order that owns them, a map by destination ID, and a queue of weak references to those not yet
 * handed out. Decisions by the owner, by deadline and by draining all go through remove(), which
 * updates the list, the map and the count but leaves the queue's entry behind. Whoever walks the
 * queue later skips or pops such stale entries.
 */
#include "attempts.hpp"

namespace quic::detail {

namespace {
std::string key_of(std::span<const std::uint8_t> dcid) {
  return std::string(reinterpret_cast<const char*>(dcid.data()), dcid.size());
}
}  // namespace

AttemptTable::Admission AttemptTable::admit(bool validated, std::size_t running) const {
  const std::size_t in_progress = undecided_.size() + running;
  if (in_progress >= limits_.max_handshakes) return Admission::Refuse;
  // With the default limits and 300 in progress, an unvalidated attempt gets a Retry while a
  // validated one goes on to the queue check; at 1024 both are refused.
  if (!validated && in_progress >= limits_.retry_threshold) return Admission::Retry;
  if (queued_ >= limits_.max_queued) return Admission::Refuse;
  return Admission::Queue;
}

bool AttemptTable::holds(std::span<const std::uint8_t> dcid) const {
  return by_dcid_.contains(key_of(dcid));
}

void AttemptTable::add(std::shared_ptr<IncomingState> attempt, std::span<const std::uint8_t> dcid) {
  attempt->key_ = key_of(dcid);
  by_dcid_[attempt->key_] = attempt.get();
  ready_.push_back(attempt);
  ++queued_;
  undecided_.push_back(std::move(attempt));
  undecided_.back()->where_ = std::prev(undecided_.end());
}

std::shared_ptr<IncomingState> AttemptTable::hand_out() {
  while (!ready_.empty()) {
    auto next = ready_.front().lock();
    ready_.pop_front();
    if (!next || next->decided) continue;  // counted out when it was decided
    next->handed_out_ = true;
    --queued_;
    return next;
  }
  return nullptr;
}

void AttemptTable::remove(IncomingState& attempt) {
  attempt.decided = true;
  // hand_out() already took a handed-out attempt off the count, so subtracting again would make it
  // wrap.
  if (!attempt.handed_out_) --queued_;
  by_dcid_.erase(attempt.key_);
  undecided_.erase(attempt.where_);  // may free the attempt: last
}

void AttemptTable::decide(IncomingState& attempt) {
  if (attempt.decided) return;
  remove(attempt);
}

std::size_t AttemptTable::expire(std::uint64_t now) {
  std::size_t n = 0;
  while (!undecided_.empty() && undecided_.front()->deadline <= now) {
    auto oldest = undecided_.front();
    oldest->expired = true;
    remove(*oldest);
    ++n;
  }
  // The ready queue follows the same order: drop what just expired from its front.
  while (!ready_.empty()) {
    auto front = ready_.front().lock();
    // Stops at the first live entry; stale ones behind it wait for hand_out() or take_queued().
    if (front && !front->decided) break;
    ready_.pop_front();
  }
  return n;
}

std::vector<std::shared_ptr<IncomingState>> AttemptTable::take_queued() {
  std::vector<std::shared_ptr<IncomingState>> queued;
  for (auto& w : ready_) {
    auto a = w.lock();
    if (!a || a->decided) continue;
    remove(*a);
    queued.push_back(std::move(a));
  }
  ready_.clear();
  return queued;
}

std::optional<std::uint64_t> AttemptTable::next_deadline() const {
  if (undecided_.empty()) return std::nullopt;
  return undecided_.front()->deadline;
}

}  // namespace quic::detail
