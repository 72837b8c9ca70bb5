#pragma once
// The two places items can live, behind one interface. Every call is blocking
// and runs on the store's worker thread.

#include <atomic>
#include <memory>

#include "secret_service/store.hpp"

namespace secret_service::detail {

/// Set from any thread to cancel the call in progress; checked by the backends
/// (libsecret through its GCancellable).
class CancelToken {
 public:
  virtual ~CancelToken() = default;
  virtual void cancel() = 0;
  virtual bool is_cancelled() const = 0;
  virtual void* native() = 0;  // the GCancellable* of the Secret Service backend
};
std::shared_ptr<CancelToken> make_cancel_token();

/// A failure that is the caller's cancellation rather than an error.
struct Cancelled {};

class ItemBackend {
 public:
  virtual ~ItemBackend() = default;
  virtual diagnostics::Result<std::vector<Item>> search(const Attributes& match, const Access& access,
                                                        CancelToken& cancel) = 0;
  virtual diagnostics::Result<void> store(const Attributes& match, const Attributes& extra, const std::string& label,
                                          const crypto::SecretBuffer& secret, const Access& access,
                                          CancelToken& cancel) = 0;
  virtual diagnostics::Result<std::size_t> remove(const Attributes& match, const Access& access,
                                                  CancelToken& cancel) = 0;
  /// Whether the backend can still serve (a bus connection may have closed).
  virtual bool usable() const { return true; }
  /// Whether the backend has a place for new items (the Secret Service: a default collection).
  virtual diagnostics::Result<bool> has_default_collection(CancelToken&) { return true; }
};

/// The Secret Service on the bus at `options.bus_address` (or the session bus).
/// Nothing when there is no bus or no service on it; an error when the service
/// is there but cannot be opened.
diagnostics::Result<std::unique_ptr<ItemBackend>> connect_secret_service(const StoreOptions& options,
                                                                         CancelToken& cancel);

std::unique_ptr<ItemBackend> make_file_backend(const StoreOptions& options);

}  // namespace secret_service::detail
