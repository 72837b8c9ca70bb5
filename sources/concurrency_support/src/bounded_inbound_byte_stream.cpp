/*
 * Buffers bytes that a producer pushes in and hands them to one reading coroutine at a time,
 * asking the producer for more as the buffer runs low. A read first tries to settle its result
 * under the mutex; if it cannot, it leaves a waiter and parks, and a later append, finish or
 * failure settles it. More data is asked for through the read controller, one request at a time,
 * until readRequestAnswered allows the next. The controller runs after the mutex is released,
 * since it may call straight back into the stream. The first finish or failure is final.
 */
#include "concurrency_support/bounded_inbound_byte_stream.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <variant>

#include "concurrency_support/detail/contract.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/errors.hpp"
#include "runtime/notify.hpp"

namespace concurrency_support {

const char* BoundedInboundByteStreamError::what() const noexcept {
  return case_ == Case::MultipleConsumers ? "BoundedInboundByteStreamError.multipleConsumers"
                                          : "BoundedInboundByteStreamError.readExceedsCapacity";
}

namespace {

struct Exactly {
  std::int64_t n;
};
struct UpTo {
  std::int64_t n;
};
struct NextChunk {};
using Consumption = std::variant<Exactly, UpTo, NextChunk>;

struct Active {};
struct Finished {};
struct Failed {
  std::exception_ptr error;
  BoundedInboundByteStreamFailureDelivery delivery;
};
using Termination = std::variant<Active, Finished, Failed>;

// What a read decision comes to.
struct Suspend {};
struct EndOfStream {};
using Decision = std::variant<Suspend, EndOfStream, Bytes, std::exception_ptr>;

}  // namespace

// The producer side decides under the lock what the waiting read is given and leaves it in the
// read's own slot; the read parks on the stream's Notify until the slot is filled.
struct BoundedInboundByteStream::Core {
  // Shared by the suspended read and the core. The core drops its pointer once it has filled the
  // decision, so the read's own pointer keeps the slot alive until it resumes.
  struct Waiter {
    Consumption consumption;
    std::optional<Decision> decision;
  };

  Core(std::int64_t cap, std::int64_t resume, std::int64_t suspend)
      : capacity(cap), resumeReadWatermark(resume), suspendReadWatermark(suspend) {}

  const std::int64_t capacity;
  const std::int64_t resumeReadWatermark;
  const std::int64_t suspendReadWatermark;

  mutable std::mutex mutex;
  // Slots before chunkReadIndex are spent and hold empty chunks until compact removes them;
  // chunkOffset counts the bytes already taken from the chunk at chunkReadIndex.
  std::vector<Bytes> chunks;
  std::int64_t chunkOffset = 0;
  std::int64_t chunkReadIndex = 0;
  bool isReadPending = false;
  // Unread bytes: the sizes of the chunks from chunkReadIndex on, less chunkOffset.
  std::int64_t occupiedCapacity = 0;
  std::function<void()> readController;
  Termination termination = Active{};
  std::shared_ptr<Waiter> waiter;
  runtime::Notify changed;

  // Under the lock: the bytes that `consumption` can be served now, if any.
  std::optional<std::int64_t> servable(const Consumption& consumption) const {
    if (const auto* exactly = std::get_if<Exactly>(&consumption)) {
      if (occupiedCapacity >= exactly->n) return exactly->n;
      return std::nullopt;
    }
    if (occupiedCapacity < 1) return std::nullopt;
    if (const auto* up_to = std::get_if<UpTo>(&consumption)) return std::min(up_to->n, occupiedCapacity);
    return static_cast<std::int64_t>(chunks[chunkReadIndex].size()) - chunkOffset;
  }

  // Under the lock: takes k bytes (k <= occupiedCapacity).
  Bytes take(std::int64_t k) {
    Bytes result;
    auto& first = chunks[chunkReadIndex];
    if (chunkOffset == 0 && static_cast<std::int64_t>(first.size()) == k) {
      result = std::move(first);
      first = Bytes();
      ++chunkReadIndex;
    } else {
      // Any other request is copied out across chunks. With chunks of 4 and 6 bytes, taking 7
      // copies 4 and frees the first chunk, then copies 3 and leaves both chunkOffset and
      // occupiedCapacity at 3.
      result.reserve(static_cast<std::size_t>(k));
      std::int64_t needed = k;
      while (needed > 0) {
        auto& chunk = chunks[chunkReadIndex];
        const std::int64_t left = static_cast<std::int64_t>(chunk.size()) - chunkOffset;
        const std::int64_t step = std::min(needed, left);
        result.insert(result.end(), chunk.begin() + chunkOffset, chunk.begin() + chunkOffset + step);
        needed -= step;
        if (step == left) {
          chunk = Bytes();
          ++chunkReadIndex;
          chunkOffset = 0;
        } else {
          chunkOffset += step;
        }
      }
    }
    occupiedCapacity -= k;
    compact();
    return result;
  }

  // Drops spent slots in bulk, so that the array is not shifted on each read. With 200 slots it
  // waits until 100 are spent, with 100 slots until 64 are. The erase branch keeps chunkOffset
  // because the chunk it refers to simply moves to index 0.
  void compact() {
    const auto count = static_cast<std::int64_t>(chunks.size());
    if (chunkReadIndex == count) {
      chunks.clear();  // keeps the array's storage
      chunkOffset = 0;
      chunkReadIndex = 0;
    } else if (chunkReadIndex >= 64 && chunkReadIndex >= count / 2) {
      chunks.erase(chunks.begin(), chunks.begin() + chunkReadIndex);
      chunkReadIndex = 0;
    }
  }

  // Under the lock: the read decision, rules 2 to 7 (cancellation and a
  // waiting consumer are looked at by the callers).
  Decision decide(const Consumption& consumption) {
    if (const auto* failed = std::get_if<Failed>(&termination);
        failed && failed->delivery == BoundedInboundByteStreamFailureDelivery::Immediately) {
      return failed->error;
    }
    // Buffered bytes go before the end or a delayed failure. An Exactly read that the rest cannot
    // fill gets the end instead: with 3 bytes left, asking for 5 yields end of stream, and the 3
    // remain for a smaller read.
    if (auto k = servable(consumption)) return take(*k);
    if (std::holds_alternative<Active>(termination)) return Suspend{};
    if (std::holds_alternative<Finished>(termination)) return EndOfStream{};
    return std::get<Failed>(termination).error;
  }

  // Under the lock: whether to call the read controller after the lock.
  bool request_read(std::int64_t threshold) {
    // A waiting Exactly read lifts the threshold to its own size, or it could starve: with a
    // threshold of 8, 12 bytes buffered and a read for 20, the test 12 < 8 would not ask, while 12
    // < 20 does.
    if (waiter) {
      if (const auto* exactly = std::get_if<Exactly>(&waiter->consumption))
        threshold = std::max(threshold, exactly->n);
    }
    if (std::holds_alternative<Active>(termination) && !isReadPending && occupiedCapacity < threshold &&
        readController) {
      // Marked while still under the lock, so the caller must go on to call the controller;
      // otherwise no further request is made until readRequestAnswered.
      isReadPending = true;
      return true;
    }
    return false;
  }

  // What a read that is not suspended returns or throws.
  static std::optional<Bytes> value_of(Decision&& decision) {
    if (auto* bytes = std::get_if<Bytes>(&decision)) return std::move(*bytes);
    if (auto* error = std::get_if<std::exception_ptr>(&decision)) std::rethrow_exception(*error);
    return std::nullopt;
  }

  // After a change made by the producer side: serve the waiting read if it
  // can be served now, and call the read controller if that asks for more.
  void after_change(std::unique_lock<std::mutex>& lock) {
    bool served = false;
    std::function<void()> controller;
    if (waiter) {
      Decision decision = decide(waiter->consumption);
      if (!std::holds_alternative<Suspend>(decision)) {
        const bool got_bytes = std::holds_alternative<Bytes>(decision);
        waiter->decision = std::move(decision);
        // Cleared before request_read, so that a read already served no longer raises the
        // threshold.
        waiter.reset();
        served = true;
        if (got_bytes && request_read(resumeReadWatermark)) controller = readController;
      }
    }
    // Both calls below need the mutex free: the woken read's condition locks it, and the
    // controller may append on this same thread.
    lock.unlock();
    if (served) changed.notify_all();
    if (controller) controller();
  }

  boost::asio::awaitable<std::optional<Bytes>> receive(Consumption consumption) {
    const bool cancelled = co_await runtime::cancellation_requested();
    Decision decision = Suspend{};
    std::shared_ptr<Waiter> waiting;
    std::function<void()> controller;
    {
      std::lock_guard lock(mutex);
      decision = first_decision(consumption, cancelled);
      if (std::holds_alternative<Suspend>(decision)) {
        waiting = std::make_shared<Waiter>(Waiter{consumption, std::nullopt});
        // Installed before request_read, which looks at the waiter's size. A suspended read has
        // fewer bytes than it needs, so this asks for more unless a request is pending or no
        // controller is set.
        waiter = waiting;
        if (request_read(suspendReadWatermark)) controller = readController;
      } else if (std::holds_alternative<Bytes>(decision) && request_read(resumeReadWatermark)) {
        controller = readController;
      }
    }
    if (controller) controller();
    if (!waiting) co_return value_of(std::move(decision));

    std::exception_ptr interrupted;
    try {
      co_await changed.wait_until([&] {
        std::lock_guard lock(mutex);
        return waiting->decision.has_value();
      });
    } catch (...) {
      // Held back rather than thrown at once, because a decision may already lie in the slot; its
      // bytes have left the buffer and would be lost.
      interrupted = std::current_exception();
    }
    std::optional<Decision> served;
    {
      // What was handed before the cancellation reached the read is still its own.
      std::lock_guard lock(mutex);
      // Once this read was served, a newer one may have installed its own waiter, which must stay.
      if (waiter == waiting) waiter.reset();
      served = std::move(waiting->decision);
    }
    if (!served) std::rethrow_exception(interrupted ? interrupted : runtime::cancelled_error());
    co_return value_of(std::move(*served));
  }

  // Under the lock: the whole read decision for a new read.
  Decision first_decision(const Consumption& consumption, bool cancelled) {
    if (cancelled) return runtime::cancelled_error();
    if (const auto* failed = std::get_if<Failed>(&termination);
        failed && failed->delivery == BoundedInboundByteStreamFailureDelivery::Immediately) {
      return failed->error;
    }
    if (waiter) {
      return std::make_exception_ptr(
          BoundedInboundByteStreamError(BoundedInboundByteStreamError::Case::MultipleConsumers));
    }
    return decide(consumption);
  }
};

// Requires 1 <= resume <= suspend <= capacity. After a read that got bytes, more is asked for
// below the resume mark; a read that must suspend uses the higher suspend mark.
BoundedInboundByteStream::BoundedInboundByteStream(std::int64_t capacity, std::int64_t resumeReadWatermark,
                                                   std::int64_t suspendReadWatermark) {
  if (!(1 <= resumeReadWatermark && resumeReadWatermark <= suspendReadWatermark &&
        suspendReadWatermark <= capacity)) {
    detail::contract_violation("BoundedInboundByteStream: watermarks out of order");
  }
  core_ = std::make_shared<Core>(capacity, resumeReadWatermark, suspendReadWatermark);
}

std::int64_t BoundedInboundByteStream::capacity() const noexcept {
  return core_->capacity;
}

boost::asio::awaitable<std::optional<Bytes>> BoundedInboundByteStream::next() {
  // The frame holds the core from its first resumption, so a suspended read can outlive the stream
  // object.
  auto core = core_;
  co_return co_await core->receive(NextChunk{});
}

boost::asio::awaitable<std::optional<Bytes>> BoundedInboundByteStream::receiveExactly(std::int64_t n) {
  if (n < 1) detail::contract_violation("BoundedInboundByteStream: a count below 1");
  auto core = core_;
  if (n > core->capacity) {
    throw BoundedInboundByteStreamError(BoundedInboundByteStreamError::Case::ReadExceedsCapacity);
  }
  co_return co_await core->receive(Exactly{n});
}

boost::asio::awaitable<std::optional<Bytes>> BoundedInboundByteStream::receiveUpTo(std::int64_t n) {
  if (n < 1) detail::contract_violation("BoundedInboundByteStream: a count below 1");
  auto core = core_;
  co_return co_await core->receive(UpTo{n});
}

void BoundedInboundByteStream::append(Bytes chunk) {
  if (chunk.empty()) return;
  std::unique_lock lock(core_->mutex);
  if (!std::holds_alternative<Active>(core_->termination)) return;
  core_->occupiedCapacity += static_cast<std::int64_t>(chunk.size());
  core_->chunks.push_back(std::move(chunk));
  core_->after_change(lock);
}

void BoundedInboundByteStream::setReadController(std::function<void()> controller) {
  std::unique_lock lock(core_->mutex);
  core_->readController = std::move(controller);
}

// The producer calls this when a requested read is over, after appending what it got. If it came
// before the append, a waiting consumer would still look short and ask again too early.
void BoundedInboundByteStream::readRequestAnswered() {
  std::function<void()> controller;
  {
    std::lock_guard lock(core_->mutex);
    core_->isReadPending = false;
    // A consumer still waiting for more keeps asking.
    if (core_->waiter && core_->request_read(core_->suspendReadWatermark)) controller = core_->readController;
  }
  if (controller) controller();
}

// The first end wins. It also settles a waiting read, since decide does not suspend once the
// stream has ended.
void BoundedInboundByteStream::finish() {
  std::unique_lock lock(core_->mutex);
  if (!std::holds_alternative<Active>(core_->termination)) return;
  core_->termination = Finished{};
  core_->after_change(lock);
}

// Bytes already buffered stay readable unless the delivery is Immediately.
void BoundedInboundByteStream::fail(std::exception_ptr error,
                                    BoundedInboundByteStreamFailureDelivery delivery) {
  std::unique_lock lock(core_->mutex);
  if (!std::holds_alternative<Active>(core_->termination)) return;
  core_->termination = Failed{std::move(error), delivery};
  core_->after_change(lock);
}

BoundedInboundByteStream::Snapshot BoundedInboundByteStream::snapshot() const {
  std::lock_guard lock(core_->mutex);
  return Snapshot{core_->chunks.size(),    core_->chunkOffset,   core_->chunkReadIndex,
                  core_->occupiedCapacity, core_->isReadPending, core_->waiter != nullptr};
}

}  // namespace concurrency_support
