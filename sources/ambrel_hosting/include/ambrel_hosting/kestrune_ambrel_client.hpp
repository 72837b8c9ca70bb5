// The control of hosting through which an application that embeds the
// sharing feature works with the endpoints: the hosting state, starting and
// stopping hosting, following an account and resetting the sharing keys. The
// stand-alone program reads it nowhere: it follows its fixed account through
// the endpoints directly.
//
// Threads: every operation may be awaited from any executor and resumes its
// caller there; the work runs on the endpoints' actor.
#pragma once

#include <functional>
#include <string_view>

#include "ambrel_address/ambrel_address.hpp"
#include "ambrel_hosting/hosting_state.hpp"
#include "runtime/task.hpp"
#include "sync_runtime_models/account.hpp"

namespace ambrel_hosting {

class AmbrelEndpoints;

struct KestruneAmbrelClient {
  static constexpr std::string_view dependency_key = "KestruneAmbrelClient";
  /// Each operation awaits the shared endpoints' operation of the same name
  /// and hands its result or failure back unchanged.
  static KestruneAmbrelClient live_value();
  /// Each operation reports "Unimplemented: 'KestruneAmbrelClient.<name>'";
  /// hosting then answers off, followAccount returns, and the other three
  /// throw dependencies::UnimplementedOperation.
  static KestruneAmbrelClient test_value();
  /// The live value over `endpoints`.
  static KestruneAmbrelClient over(AmbrelEndpoints& endpoints);

  /// Never fails.
  std::function<runtime::Awaitable<AmbrelHosting>()> hosting;
  std::function<runtime::Awaitable<ambrel_address::AmbrelAddress>()> startHosting;
  std::function<runtime::Awaitable<void>()> stopHosting;
  /// Follows the probe's account until its state stream ends; never fails.
  std::function<runtime::Awaitable<void>(sync_runtime_models::SyncRuntimeAccountProbe)> followAccount;
  std::function<runtime::Awaitable<void>()> resetKeys;

  /// Calls followAccount with `probe`; returns when it returns.
  runtime::Awaitable<void> follow_account(sync_runtime_models::SyncRuntimeAccountProbe probe) const {
    return followAccount(std::move(probe));
  }
};

}  // namespace ambrel_hosting
