#include "concurrency_support/bounded_inbound_byte_stream.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <variant>

#include "concurrency_support/detail/contract.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/continuation.hpp"
#include "runtime/errors.hpp"

namespace concurrency_support {

const char* BoundedInboundByteStreamError::what() const noexcept {
  return case_ == Case::MultipleConsumers ? "BoundedInboundByteStreamError.multipleConsumers"
                                          : "BoundedInboundByteStreamError.readExceedsCapacity";
}

namespace {

using Reader = runtime::Continuation<std::optional<Bytes>>;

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

struct BoundedInboundByteStream::Core : std::enable_shared_from_this<Core> {
  struct Waiter {
    Consumption consumption;
    Reader resume;
    std::uint64_t token;
  };

  Core(std::int64_t cap, std::int64_t resume, std::int64_t suspend)
      : capacity(cap), resumeReadWatermark(resume), suspendReadWatermark(suspend) {}

  const std::int64_t capacity;
  const std::int64_t resumeReadWatermark;
  const std::int64_t suspendReadWatermark;

  mutable std::mutex mutex;
  std::vector<Bytes> chunks;
  std::int64_t chunkOffset = 0;
  std::int64_t chunkReadIndex = 0;
  bool isReadPending = false;
  std::int64_t occupiedCapacity = 0;
  std::function<void()> readController;
  Termination termination = Active{};
  std::optional<Waiter> waiter;
  std::uint64_t next_token = 0;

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
    if (auto k = servable(consumption)) return take(*k);
    if (std::holds_alternative<Active>(termination)) return Suspend{};
    if (std::holds_alternative<Finished>(termination)) return EndOfStream{};
    return std::get<Failed>(termination).error;
  }

  // Under the lock: whether to call the read controller after the lock.
  bool request_read(std::int64_t threshold) {
    if (waiter) {
      if (const auto* exactly = std::get_if<Exactly>(&waiter->consumption))
        threshold = std::max(threshold, exactly->n);
    }
    if (std::holds_alternative<Active>(termination) && !isReadPending && occupiedCapacity < threshold &&
        readController) {
      isReadPending = true;
      return true;
    }
    return false;
  }

  // Resumes a read with what `decision` (not Suspend) gives it.
  static void answer(Reader& reader, Decision&& decision) {
    if (auto* bytes = std::get_if<Bytes>(&decision)) {
      reader.resume(std::optional<Bytes>(std::move(*bytes)));
    } else if (auto* error = std::get_if<std::exception_ptr>(&decision)) {
      reader.resume_throwing(*error);
    } else {
      reader.resume(std::optional<Bytes>());
    }
  }

  // The same for a read that has not waited.
  static std::optional<Bytes> value_of(Decision&& decision) {
    if (auto* bytes = std::get_if<Bytes>(&decision)) return std::move(*bytes);
    if (auto* error = std::get_if<std::exception_ptr>(&decision)) std::rethrow_exception(*error);
    return std::nullopt;
  }

  // After a change made by the producer side: serve the waiting read if it
  // can be served now. Returns whether to call the read controller.
  void after_change(std::unique_lock<std::mutex>& lock) {
    std::optional<Waiter> served;
    Decision decision = Suspend{};
    bool call = false;
    std::function<void()> controller;
    if (waiter) {
      decision = decide(waiter->consumption);
      if (!std::holds_alternative<Suspend>(decision)) {
        served = std::move(waiter);
        waiter.reset();
        if (std::holds_alternative<Bytes>(decision)) call = request_read(resumeReadWatermark);
      }
    }
    if (call) controller = readController;
    lock.unlock();
    if (served) answer(served->resume, std::move(decision));
    if (controller) controller();
  }

  void cancel(std::uint64_t token) {
    std::optional<Waiter> taken;
    {
      std::lock_guard lock(mutex);
      if (waiter && waiter->token == token) {
        taken = std::move(waiter);
        waiter.reset();
      }
    }
    if (taken) taken->resume.resume_throwing(runtime::cancelled_error());
  }

  boost::asio::awaitable<std::optional<Bytes>> receive(Consumption consumption) {
    const bool cancelled = co_await runtime::cancellation_requested();
    Decision decision = Suspend{};
    std::function<void()> controller;
    {
      std::lock_guard lock(mutex);
      decision = first_decision(consumption, cancelled);
      if (std::holds_alternative<Bytes>(decision) && request_read(resumeReadWatermark))
        controller = readController;
    }
    if (controller) controller();
    if (!std::holds_alternative<Suspend>(decision)) co_return value_of(std::move(decision));

    auto self = shared_from_this();
    co_return co_await runtime::with_continuation<std::optional<Bytes>>([&](Reader resume) {
      resume.on_cancel({});  // the stream answers cancellation itself (below)
      std::function<void()> call;
      Decision again = Suspend{};
      {
        std::lock_guard lock(mutex);
        again = first_decision(consumption, false);
        if (std::holds_alternative<Suspend>(again)) {
          const std::uint64_t token = ++next_token;
          resume.on_cancel([self, token] { self->cancel(token); });
          waiter = Waiter{consumption, std::move(resume), token};
          if (request_read(suspendReadWatermark)) call = readController;
        } else if (std::holds_alternative<Bytes>(again) && request_read(resumeReadWatermark)) {
          call = readController;
        }
      }
      if (!std::holds_alternative<Suspend>(again)) answer(resume, std::move(again));
      if (call) call();
    });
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

void BoundedInboundByteStream::finish() {
  std::unique_lock lock(core_->mutex);
  if (!std::holds_alternative<Active>(core_->termination)) return;
  core_->termination = Finished{};
  core_->after_change(lock);
}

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
                  core_->occupiedCapacity, core_->isReadPending, core_->waiter.has_value()};
}

}  // namespace concurrency_support
