#include "secret_service/store.hpp"

#include <cstdlib>
#include <mutex>

#include <boost/asio/post.hpp>

#include "backend.hpp"
#include "dependencies/paths.hpp"
#include "runtime/errors.hpp"
#include "runtime/executor.hpp"
#include "runtime/oneshot.hpp"

namespace secret_service {

using diagnostics::Result;

std::filesystem::path default_fallback_directory(const std::string& name) {
  return dependencies::data_directory() / name;
}

// The worker thread and what lives on it: the Secret Service connection (made
// again when the bus went away) and the file store.
struct SecretStore::Impl {
  explicit Impl(StoreOptions o) : options(std::move(o)), files(detail::make_file_backend(options)) {}

  // Runs on the worker: which backend serves now.
  Result<detail::ItemBackend*> pick(detail::CancelToken& cancel) {
    if (service && !service->usable()) service.reset();
    if (!service) {
      auto connected = detail::connect_secret_service(options, cancel);
      if (!connected) return std::move(connected).error();
      service = std::move(*connected);
    }
    if (service) {
      auto ready = service->has_default_collection(cancel);
      if (!ready) return std::move(ready).error();
      // Without a default collection the keyring has nowhere to keep a new item, and making
      // one asks for a new keyring password in a prompt that no one may be there to answer:
      // the files serve, as when no keyring runs.
      if (*ready) return service.get();
    }
    return files.get();
  }

  // The files, when they are consulted beside the serving Secret Service.
  detail::ItemBackend* files_beside(detail::ItemBackend& serving) const {
    if (!options.keep_file_items || &serving == files.get()) return nullptr;
    return files.get();
  }

  template <class T, class F>
  runtime::Awaitable<Result<T>> run(F body) {
    auto cancel = detail::make_cancel_token();
    auto [tx, rx] = runtime::oneshot<Result<T>>();
    boost::asio::post(worker.executor(), [this, body = std::move(body), cancel, tx = std::move(tx)]() mutable {
      try {
        auto backend = pick(*cancel);
        if (!backend) {
          tx.send(std::move(backend).error());
          return;
        }
        tx.send(body(**backend, *cancel));
      } catch (const detail::Cancelled&) {
        // The waiter is gone; dropping the sender is all that is left to do.
      }
    });
    try {
      co_return co_await rx.recv();
    } catch (const runtime::SystemError& e) {
      // The store was destroyed with the call still queued.
      if (e.code() == runtime::RuntimeErrc::SenderDropped)
        co_return diagnostics::Error(SecretErrc::ServiceFailed).with_detail("the secret store was closed");
      cancel->cancel();
      throw;
    } catch (...) {
      cancel->cancel();
      throw;
    }
  }

  StoreOptions options;
  std::unique_ptr<detail::ItemBackend> files;
  std::unique_ptr<detail::ItemBackend> service;
  runtime::SingleThreadRuntime worker;
};

SecretStore::SecretStore(StoreOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

SecretStore::~SecretStore() { impl_->worker.stop(); }

runtime::Awaitable<Result<std::vector<Item>>> SecretStore::search(Attributes match, Access access) {
  return impl_->run<std::vector<Item>>(
      [impl = impl_.get(), match = std::move(match), access](detail::ItemBackend& b,
                                                             detail::CancelToken& c) -> Result<std::vector<Item>> {
        auto found = b.search(match, access, c);
        auto* files = impl->files_beside(b);
        if (!found || files == nullptr) return found;
        auto in_files = files->search(match, access, c);
        if (!in_files) return std::move(in_files).error();
        for (auto& item : *in_files) found->push_back(std::move(item));
        return found;
      });
}

runtime::Awaitable<Result<void>> SecretStore::store(Attributes match, Attributes extra, std::string label,
                                                    crypto::SecretBuffer secret, Access access) {
  return impl_->run<void>([impl = impl_.get(), match = std::move(match), extra = std::move(extra),
                           label = std::move(label), secret = std::move(secret),
                           access](detail::ItemBackend& b, detail::CancelToken& c) -> Result<void> {
    if (auto* files = impl->files_beside(b)) {
      auto in_files = files->search(match, Access{false, false}, c);
      if (!in_files) return std::move(in_files).error();
      if (!in_files->empty()) return files->store(match, extra, label, secret, access, c);
    }
    return b.store(match, extra, label, secret, access, c);
  });
}

runtime::Awaitable<Result<std::size_t>> SecretStore::remove(Attributes match, Access access) {
  return impl_->run<std::size_t>([impl = impl_.get(), match = std::move(match),
                                  access](detail::ItemBackend& b, detail::CancelToken& c) -> Result<std::size_t> {
    std::size_t removed = 0;
    if (auto* files = impl->files_beside(b)) {
      auto n = files->remove(match, access, c);
      if (!n) return n;
      removed = *n;
    }
    auto n = b.remove(match, access, c);
    if (!n) return n;
    return removed + *n;
  });
}

runtime::Awaitable<Result<Backend>> SecretStore::backend() {
  auto files = impl_->files.get();
  return impl_->run<Backend>([files](detail::ItemBackend& b, detail::CancelToken&) -> Result<Backend> {
    return &b == files ? Backend::Files : Backend::SecretService;
  });
}

}  // namespace secret_service
