/*
 * Puts the hosting operations of the endpoints behind a table of closures, so that callers can be
 * given a live or a test set. The live table forwards each call to the shared endpoints and keeps
 * no state of its own.
 */
#include "ambrel_hosting/kestrune_ambrel_client.hpp"

#include "ambrel_hosting/ambrel_accounts.hpp"
#include "ambrel_hosting/ambrel_endpoints.hpp"
#include "dependencies/unimplemented.hpp"

namespace ambrel_hosting {

// The closures hold a bare pointer, so `endpoints` must outlive the table and its copies.
KestruneAmbrelClient KestruneAmbrelClient::over(AmbrelEndpoints& endpoints) {
  AmbrelEndpoints* const e = &endpoints;  // the shared endpoints live with the process
  return {
      .hosting = [e] { return e->hosting(); },
      .startHosting = [e] { return e->start_hosting(); },
      .stopHosting = [e] { return e->stop_hosting(); },
      .followAccount =
          [e](sync_runtime_models::SyncRuntimeAccountProbe probe) {
            // The account changes are asked for at each call, not when the table is made.
            return e->follow_account(std::move(probe), ambrel_accounts::account_changes());
          },
      .resetKeys = [e] { return e->reset_keys(); },
  };
}

KestruneAmbrelClient KestruneAmbrelClient::live_value() {
  return over(AmbrelEndpoints::shared());
}

KestruneAmbrelClient KestruneAmbrelClient::test_value() {
  return {
      .hosting = dependencies::unimplemented("KestruneAmbrelClient", "hosting", [] { return AmbrelHosting::off(); }),
      .startHosting = dependencies::unimplemented_failing("KestruneAmbrelClient", "startHosting"),
      .stopHosting = dependencies::unimplemented_failing("KestruneAmbrelClient", "stopHosting"),
      .followAccount = dependencies::unimplemented("KestruneAmbrelClient", "followAccount"),
      .resetKeys = dependencies::unimplemented_failing("KestruneAmbrelClient", "resetKeys"),
  };
}

}  // namespace ambrel_hosting
