/*
 * Keeps a list per execution context of handlers parked outside asio, and has them dropped when
 * the context shuts down. track_parked reaches the list through the executor's context, creating
 * the service on first use. Entries are weak, so a wait that ends normally need not unregister.
 */
#include "parked.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace runtime::detail {

namespace asio = boost::asio;

namespace {

class ParkedService final : public asio::execution_context::service {
 public:
  using key_type = ParkedService;
  static asio::execution_context::id id;

  explicit ParkedService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(std::weak_ptr<Parked> p) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= compact_at_) {
      // Parked handlers end quickly; forget the ones that have.
      std::erase_if(entries_, [](const std::weak_ptr<Parked>& w) { return w.expired(); });
      // Growing the limit with the survivors keeps purges rare: 100 left set it to 200, while 10
      // left give the floor of 64.
      compact_at_ = std::max<std::size_t>(64, entries_.size() * 2);
    }
    entries_.push_back(std::move(p));
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Parked>> all;
    {
      std::lock_guard lock(mutex_);
      // Swapped out so that abandon() runs without the lock; it can destroy coroutine frames, and
      // their destructors may run arbitrary code.
      all.swap(entries_);
    }
    for (auto& w : all) {
      if (auto p = w.lock()) p->abandon();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Parked>> entries_;
  std::size_t compact_at_ = 64;
};

asio::execution_context::id ParkedService::id;

}  // namespace

void track_parked(const asio::any_io_executor& ex, const std::shared_ptr<Parked>& p) {
  auto& ctx = asio::query(ex, asio::execution::context);
  asio::use_service<ParkedService>(ctx).add(p);
}

}  // namespace runtime::detail
