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
#include "runtime/continuation.hpp"
#include "runtime/errors.hpp"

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
    const bool admitted = co_await runtime::with_continuation<bool>(
        [&](runtime::Continuation<bool> resume) {
          resume.on_cancel({});  // the channel answers cancellation itself (admit)
          core->admit(std::move(resume), cancelled, bufferingBelow);
        });
    if (!admitted) co_return false;
    co_return core->add(std::move(element), cost);
  }

  // The oldest element; waits while the channel is empty and open. Nothing
  // once finished and drained. Throws the channel's failure once failed and
  // drained, multipleConsumers when another consumer waits, and the
  // cancellation error when the caller is cancelled.
  boost::asio::awaitable<std::optional<Element>> next() {
    const auto core = core_;
    const bool cancelled = co_await runtime::cancellation_requested();
    co_return co_await runtime::with_continuation<std::optional<Element>>(
        [&](runtime::Continuation<std::optional<Element>> resume) {
          resume.on_cancel({});  // the channel answers cancellation itself (next)
          core->next(std::move(resume), cancelled);
        });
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
  using Consumer = runtime::Continuation<std::optional<Element>>;

  struct Core {
    struct Buffered {
      std::int64_t cost;
      Element element;
    };
    struct Producer {
      runtime::Continuation<bool> resume;
      std::int64_t limit;
      std::uint64_t token;
    };
    struct Waiter {
      Consumer resume;
      std::uint64_t token;
    };
    using Released = std::vector<std::pair<runtime::Continuation<bool>, bool>>;

    explicit Core(std::int64_t cap) : capacity(cap) {
      if (cap < 1) detail::contract_violation("BoundedAsyncChannel: a capacity below 1");
    }

    bool closed() const { return isFinished || error.has_value(); }

    // Under the lock: the producers that may go on (true) or must give up (false).
    void release_producers(Released& out) {
      const bool open = !closed();
      for (auto it = producers.begin(); it != producers.end();) {
        if (open && occupied >= it->limit) {
          ++it;
          continue;
        }
        out.emplace_back(std::move(it->resume), open);
        it = producers.erase(it);
      }
    }

    // Under the lock: fail with capacityExceeded; takes the waiting consumer.
    std::optional<Waiter> fail(Released& released) {
      error = BoundedAsyncChannelError::capacityExceeded(capacity);
      std::optional<Waiter> taken = std::move(waiter);
      waiter.reset();
      release_producers(released);
      return taken;
    }

    static void resume_all(Released& released) {
      for (auto& [resume, go_on] : released) resume.resume(go_on);
    }

    bool add(Element element, std::int64_t cost) {
      if (cost < 1) detail::contract_violation("BoundedAsyncChannel: a cost below 1");
      std::optional<Waiter> consumer;
      Released released;
      bool accepted = false;
      bool failed = false;
      {
        std::lock_guard lock(mutex);
        if (closed()) return false;
        if (cost > capacity) {
          consumer = fail(released);
          failed = true;
        } else if (waiter) {
          consumer = std::move(waiter);
          waiter.reset();
          accepted = true;
        } else if (capacity - cost < occupied) {
          consumer = fail(released);
          failed = true;
        } else {
          elements.push_back(Buffered{cost, std::move(element)});
          occupied += cost;
          return true;
        }
      }
      if (consumer) {
        if (failed) {
          consumer->resume.resume_throwing(
              std::make_exception_ptr(BoundedAsyncChannelError::capacityExceeded(capacity)));
        } else {
          consumer->resume.resume(std::optional<Element>(std::move(element)));
        }
      }
      resume_all(released);
      return accepted;
    }

    void admit(runtime::Continuation<bool> resume, bool cancelled, std::int64_t limit) {
      bool answer;
      {
        std::lock_guard lock(mutex);
        if (cancelled || closed()) {
          answer = false;
        } else if (occupied < limit) {
          answer = true;
        } else {
          const std::uint64_t token = ++next_token;
          resume.on_cancel([self = shared(), token] { self->cancel_producer(token); });
          producers.push_back(Producer{std::move(resume), limit, token});
          return;
        }
      }
      resume.resume(answer);
    }

    void cancel_producer(std::uint64_t token) {
      runtime::Continuation<bool> resume;
      {
        std::lock_guard lock(mutex);
        for (auto it = producers.begin(); it != producers.end(); ++it) {
          if (it->token == token) {
            resume = std::move(it->resume);
            producers.erase(it);
            break;
          }
        }
      }
      if (resume.valid()) resume.resume(false);
    }

    // How a read ends at once: with a value (or the end), or with an error.
    struct Finish {
      std::optional<Element> value;
      std::exception_ptr error;
    };

    void next(Consumer resume, bool cancelled) {
      std::optional<Finish> finish;
      Released released;
      {
        std::lock_guard lock(mutex);
        if (cancelled) {
          finish.emplace(Finish{std::nullopt, runtime::cancelled_error()});
        } else if (!elements.empty()) {
          Buffered first = std::move(elements.front());
          elements.pop_front();
          occupied -= first.cost;
          release_producers(released);
          finish.emplace(Finish{std::move(first.element), nullptr});
        } else if (error) {
          finish.emplace(Finish{std::nullopt, std::make_exception_ptr(*error)});
        } else if (isFinished) {
          finish.emplace(Finish{std::nullopt, nullptr});
        } else if (!waiter) {
          const std::uint64_t token = ++next_token;
          resume.on_cancel([self = shared(), token] { self->cancel_consumer(token); });
          waiter = Waiter{std::move(resume), token};
        } else {
          finish.emplace(Finish{std::nullopt, std::make_exception_ptr(BoundedAsyncChannelError::multipleConsumers())});
        }
      }
      if (finish) {
        if (finish->error) {
          resume.resume_throwing(std::move(finish->error));
        } else {
          resume.resume(std::move(finish->value));
        }
      }
      resume_all(released);
    }

    void cancel_consumer(std::uint64_t token) {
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

    void take_more(std::vector<Element>& batch, std::int64_t extra) {
      Released released;
      {
        std::lock_guard lock(mutex);
        while (extra > 0 && !elements.empty()) {
          occupied -= elements.front().cost;
          batch.push_back(std::move(elements.front().element));
          elements.pop_front();
          --extra;
        }
        release_producers(released);
      }
      resume_all(released);
    }

    std::shared_ptr<Core> shared() { return self_ref.lock(); }

    const std::int64_t capacity;
    std::mutex mutex;
    std::deque<Buffered> elements;
    std::optional<BoundedAsyncChannelError> error;
    bool isFinished = false;
    std::int64_t occupied = 0;
    std::deque<Producer> producers;
    std::optional<Waiter> waiter;
    std::uint64_t next_token = 0;
    std::weak_ptr<Core> self_ref;
  };

  static std::shared_ptr<Core> make_core(std::int64_t capacity) {
    auto core = std::make_shared<Core>(capacity);
    core->self_ref = core;
    return core;
  }

  std::shared_ptr<Core> core_;
};

}  // namespace concurrency_support
