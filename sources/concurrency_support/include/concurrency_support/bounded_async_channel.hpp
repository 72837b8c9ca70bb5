#pragma once

// Carries elements from any number of producers to one consumer, in order,
// with back-pressure counted in cost units. Going over the capacity is a
// fault of the producer side: the channel fails with capacityExceeded.
// Producers that want to be slowed down use send(), which waits until the
// occupied capacity is below a limit of their own.
//
// A BoundedAsyncChannel is a shared handle: copies refer to the same channel.

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "concurrency_support/detail/contract.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/errors.hpp"
#include "runtime/notify.hpp"

namespace concurrency_support {

class BoundedAsyncChannelError : public std::exception {
 public:
  enum class Case { CapacityExceeded, MultipleConsumers };

  static BoundedAsyncChannelError capacityExceeded(std::int64_t capacity) {
    return BoundedAsyncChannelError(Case::CapacityExceeded, capacity);
  }
  static BoundedAsyncChannelError multipleConsumers() {
    return BoundedAsyncChannelError(Case::MultipleConsumers, 0);
  }

  Case kind() const noexcept { return case_; }
  // The channel's capacity, for capacityExceeded.
  std::int64_t capacity() const noexcept { return capacity_; }
  // "The asynchronous channel exceeded its capacity of 10." and
  // "The asynchronous channel supports only one consumer."
  const std::string& errorDescription() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const BoundedAsyncChannelError& a, const BoundedAsyncChannelError& b) noexcept {
    return a.case_ == b.case_ && a.capacity_ == b.capacity_;
  }

 private:
  BoundedAsyncChannelError(Case c, std::int64_t capacity);

  Case case_;
  std::int64_t capacity_;
  std::string description_;
};

template <class Element>
class BoundedAsyncChannel {
 public:
  // `capacity` of at least 1; a smaller one stops the program.
  explicit BoundedAsyncChannel(std::int64_t capacity) : core_(make_core(capacity)) {}

  std::int64_t capacity() const noexcept { return core_->capacity; }

  // Adds without ever waiting. True when buffered or handed to the waiting
  // consumer; false when refused (finished, failed, or over capacity, which
  // fails the channel). `cost` of at least 1.
  bool yield(Element element, std::int64_t cost) { return core_->add(std::move(element), cost); }

  // Waits until the occupied capacity is below `bufferingBelow`, then adds as
  // yield() does. False without adding when the channel is finished or failed,
  // or when the caller is cancelled before or while waiting.
  boost::asio::awaitable<bool> send(Element element, std::int64_t cost, std::int64_t bufferingBelow) {
    if (cost < 1) detail::contract_violation("BoundedAsyncChannel: a cost below 1");
    if (bufferingBelow < 1) detail::contract_violation("BoundedAsyncChannel: bufferingBelow below 1");
    const auto core = core_;
    const bool cancelled = co_await runtime::cancellation_requested();
    auto admission = core->admit(cancelled, bufferingBelow);
    if (!admission.answer) {
      std::exception_ptr interrupted;
      try {
        co_await core->changed.wait_until([&] { return core->answered(*admission.waiting); });
      } catch (...) {
        interrupted = std::current_exception();
      }
      // A producer released before its cancellation reached it goes on, as released.
      admission.answer = core->leave(*admission.waiting);
      if (interrupted && !runtime::is_cancellation(interrupted)) std::rethrow_exception(interrupted);
    }
    if (!*admission.answer) co_return false;
    co_return core->add(std::move(element), cost);
  }

  // The oldest element; waits while the channel is empty and open. Nothing
  // once finished and drained. Throws the channel's failure once failed and
  // drained, multipleConsumers when another consumer waits, and the
  // cancellation error when the caller is cancelled.
  boost::asio::awaitable<std::optional<Element>> next() {
    const auto core = core_;
    const bool cancelled = co_await runtime::cancellation_requested();
    auto read = core->next(cancelled);
    if (!read.finish) {
      std::exception_ptr interrupted;
      try {
        co_await core->changed.wait_until([&] { return core->answered(*read.waiting); });
      } catch (...) {
        interrupted = std::current_exception();
      }
      // What was handed before the cancellation reached the consumer is still its own.
      read.finish = core->leave(*read.waiting);
      if (!read.finish) std::rethrow_exception(interrupted ? interrupted : runtime::cancelled_error());
    }
    if (read.finish->error) std::rethrow_exception(read.finish->error);
    co_return std::move(read.finish->value);
  }

  // One element as next() gives it, then up to maximumCount - 1 more that are
  // already buffered, oldest first, without waiting again.
  boost::asio::awaitable<std::optional<std::vector<Element>>> nextBatch(std::int64_t maximumCount) {
    if (maximumCount < 1) detail::contract_violation("BoundedAsyncChannel: maximumCount below 1");
    auto first = co_await next();
    if (!first) co_return std::nullopt;
    std::vector<Element> batch;
    batch.push_back(std::move(*first));
    core_->take_more(batch, maximumCount - 1);
    co_return batch;
  }

  // The sum of the costs of the buffered elements (for tests and diagnostics).
  std::int64_t occupiedCapacity() const {
    std::lock_guard lock(core_->mutex);
    return core_->occupied;
  }

 private:
  // The channel decides under its lock which waiting producers go on and what the waiting
  // consumer is handed; each waiter keeps its answer in a slot of its own and parks on the
  // channel's Notify until the slot is filled.
  struct Core {
    struct Buffered {
      std::int64_t cost;
      Element element;
    };
    // How a read ends: with a value (or the end), or with an error.
    struct Finish {
      std::optional<Element> value;
      std::exception_ptr error;
    };
    struct Producer {
      std::int64_t limit;
      std::optional<bool> answer;
    };
    struct Consumer {
      std::optional<Finish> finish;
    };
    struct Admission {
      std::optional<bool> answer;
      std::shared_ptr<Producer> waiting;  // when there is no answer yet
    };
    struct Read {
      std::optional<Finish> finish;
      std::shared_ptr<Consumer> waiting;  // when there is no finish yet
    };

    explicit Core(std::int64_t cap) : capacity(cap) {
      if (cap < 1) detail::contract_violation("BoundedAsyncChannel: a capacity below 1");
    }

    bool closed() const { return isFinished || error.has_value(); }

    // Under the lock: answers the producers that may go on (true) or must give up (false).
    // Returns whether any was answered.
    bool release_producers() {
      const bool open = !closed();
      bool any = false;
      for (auto it = producers.begin(); it != producers.end();) {
        if (open && occupied >= (*it)->limit) {
          ++it;
          continue;
        }
        (*it)->answer = open;
        any = true;
        it = producers.erase(it);
      }
      return any;
    }

    // Under the lock: fail with capacityExceeded, which reaches the waiting consumer too.
    void fail() {
      error = BoundedAsyncChannelError::capacityExceeded(capacity);
      if (waiter) {
        waiter->finish = Finish{std::nullopt, std::make_exception_ptr(*error)};
        waiter.reset();
      }
      release_producers();
    }

    bool add(Element element, std::int64_t cost) {
      if (cost < 1) detail::contract_violation("BoundedAsyncChannel: a cost below 1");
      bool accepted = false;
      {
        std::lock_guard lock(mutex);
        if (closed()) return false;
        if (cost > capacity) {
          fail();
        } else if (waiter) {
          // Handed straight to the waiting consumer: it never occupies the buffer.
          waiter->finish = Finish{std::move(element), nullptr};
          waiter.reset();
          accepted = true;
        } else if (capacity - cost < occupied) {
          fail();
        } else {
          elements.push_back(Buffered{cost, std::move(element)});
          occupied += cost;
          return true;
        }
      }
      changed.notify_all();
      return accepted;
    }

    Admission admit(bool cancelled, std::int64_t limit) {
      std::lock_guard lock(mutex);
      if (cancelled || closed()) return {false, nullptr};
      if (occupied < limit) return {true, nullptr};
      auto producer = std::make_shared<Producer>(Producer{limit, std::nullopt});
      producers.push_back(producer);
      return {std::nullopt, std::move(producer)};
    }

    Read next(bool cancelled) {
      Read read;
      bool released = false;
      {
        std::lock_guard lock(mutex);
        if (cancelled) {
          read.finish = Finish{std::nullopt, runtime::cancelled_error()};
        } else if (!elements.empty()) {
          Buffered first = std::move(elements.front());
          elements.pop_front();
          occupied -= first.cost;
          released = release_producers();
          read.finish = Finish{std::move(first.element), nullptr};
        } else if (error) {
          read.finish = Finish{std::nullopt, std::make_exception_ptr(*error)};
        } else if (isFinished) {
          read.finish = Finish{std::nullopt, nullptr};
        } else if (!waiter) {
          waiter = std::make_shared<Consumer>();
          read.waiting = waiter;
        } else {
          read.finish = Finish{std::nullopt, std::make_exception_ptr(BoundedAsyncChannelError::multipleConsumers())};
        }
      }
      if (released) changed.notify_all();
      return read;
    }

    // For the predicates of the waits, which run under the Notify's lock.
    bool answered(const Producer& p) {
      std::lock_guard lock(mutex);
      return p.answer.has_value();
    }
    bool answered(const Consumer& c) {
      std::lock_guard lock(mutex);
      return c.finish.has_value();
    }

    // A waiting producer ends its wait: its answer, or false when it had none and leaves.
    bool leave(Producer& p) {
      std::lock_guard lock(mutex);
      if (p.answer) return *p.answer;
      std::erase_if(producers, [&](const auto& q) { return q.get() == &p; });
      return false;
    }
    // A waiting consumer ends its wait: what it was handed, or nothing when it leaves without.
    std::optional<Finish> leave(Consumer& c) {
      std::lock_guard lock(mutex);
      if (waiter.get() == &c) waiter.reset();
      return std::move(c.finish);
    }

    void take_more(std::vector<Element>& batch, std::int64_t extra) {
      bool released = false;
      {
        std::lock_guard lock(mutex);
        while (extra > 0 && !elements.empty()) {
          occupied -= elements.front().cost;
          batch.push_back(std::move(elements.front().element));
          elements.pop_front();
          --extra;
        }
        released = release_producers();
      }
      if (released) changed.notify_all();
    }

    const std::int64_t capacity;
    std::mutex mutex;
    std::deque<Buffered> elements;
    std::optional<BoundedAsyncChannelError> error;
    bool isFinished = false;
    std::int64_t occupied = 0;
    std::deque<std::shared_ptr<Producer>> producers;
    std::shared_ptr<Consumer> waiter;
    runtime::Notify changed;
  };

  static std::shared_ptr<Core> make_core(std::int64_t capacity) { return std::make_shared<Core>(capacity); }

  std::shared_ptr<Core> core_;
};

}  // namespace concurrency_support
