#pragma once
// A store of secret items: the desktop's Secret Service (through libsecret)
// when one is on the session bus, and private files otherwise.
//
// Items carry text attributes. Every operation names its items by a match: the
// items whose attributes include every pair of the match. Secrets are held in
// wiped buffers and never logged.
//
// Backends. Each operation asks the session bus first (its address from
// $DBUS_SESSION_BUS_ADDRESS, as for every GDBus client): when a Secret Service runs (or
// can be started) on it and has a default collection, the Secret Service
// serves; when there is no session bus, nothing on it provides
// org.freedesktop.secrets, or the service has no default collection (a keyring
// started on demand, with no login keyring), files of mode 0600 in a 0700
// folder serve. An error of the Secret Service (a locked keyring, a refused
// prompt) is reported, never answered from the files.
//
// Locked keyrings: with `Access::allow_prompt` the service's unlock prompt is
// shown; without it a locked item or collection fails with `locked`.
//
// Threads: operations may be awaited from any executor; libsecret's blocking
// calls run on the store's own worker thread, one at a time. Cancelling an
// awaiting coroutine cancels its call (and any prompt it opened) and ends the
// wait with the cancellation error. Calls still pending when the store is
// destroyed end with `serviceFailed`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/secret.hpp"
#include "diagnostics/result.hpp"
#include "runtime/task.hpp"
#include "secret_service/errors.hpp"

namespace secret_service {

using Attributes = std::map<std::string, std::string>;
using Date = std::chrono::sys_seconds;

struct Item {
  Attributes attributes;              ///< every attribute of the item
  std::string label;
  crypto::SecretBuffer secret;        ///< empty unless loaded
  std::optional<Date> created;
  std::optional<Date> modified;
};

struct Access {
  bool allow_prompt = false;  ///< may show the service's unlock prompt
  bool load_secrets = true;   ///< search: load each item's secret
};

enum class Backend { SecretService, Files };

struct StoreOptions {
  /// The schema of the store's items (the Secret Service's "xdg:schema" attribute).
  std::string schema;
  /// Every attribute name the store's items may carry.
  std::vector<std::string> attribute_names;
  /// Where items live when no Secret Service is on the bus.
  std::filesystem::path fallback_directory;
  /// Items written to the files while no Secret Service ran stay there once
  /// one runs: searches also look in the files, a store to an item found
  /// there writes it there, and a removal removes it there too.
  bool keep_file_items = false;
};

/// `$XDG_DATA_HOME/kestrune-ambrel/<name>` (XDG_DATA_HOME defaults to ~/.local/share).
std::filesystem::path default_fallback_directory(const std::string& name);

class SecretStore {
 public:
  explicit SecretStore(StoreOptions options);
  ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  /// The items matching `match` (all of them, in no particular order).
  runtime::Awaitable<diagnostics::Result<std::vector<Item>>> search(Attributes match, Access access = {});

  /// Stores `secret` in the one item matching `match`, or in a new item with
  /// the attributes of `match` and `extra` when none matches; an existing item
  /// takes `extra`'s attributes and the label too. Several matching items:
  /// `duplicate`, nothing written.
  runtime::Awaitable<diagnostics::Result<void>> store(Attributes match, Attributes extra, std::string label,
                                                      crypto::SecretBuffer secret, Access access = {});

  /// Removes every item matching `match`; returns how many.
  runtime::Awaitable<diagnostics::Result<std::size_t>> remove(Attributes match, Access access = {});

  /// The backend that serves now.
  runtime::Awaitable<diagnostics::Result<Backend>> backend();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace secret_service
