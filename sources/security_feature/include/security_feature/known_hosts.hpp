#pragma once
// Host-key checks against the known hosts: a check, its decision, a batch of
// verifications committed once (KnownHostVerificationSession), and the client
// that decides checks and commits batches.
//
// The live client keeps known hosts in the record store (no known_hosts file).
// Hosts are compared in lower case. A host and port trusted under another key
// type answers `changed`, as a different key of the same type does; only
// accept() replaces a trusted key. Fingerprints are "SHA256:" and the unpadded
// base64 of the key's SHA-256 digest.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "diagnostics/error.hpp"
#include "records/database.hpp"
#include "records/known_host_record.hpp"
#include "runtime/actor.hpp"
#include "sync_runtime_models/case_path.hpp"

namespace security_feature {

struct KnownHostCheck {
  std::string fingerprintSHA256;
  std::string host;
  std::string keyType;
  std::int64_t port = 0;
  friend bool operator==(const KnownHostCheck&, const KnownHostCheck&) = default;
};

struct KnownHostMismatch {
  std::string receivedFingerprintSHA256;
  records::KnownHostRecord trustedHost;
  friend bool operator==(const KnownHostMismatch&, const KnownHostMismatch&) = default;
};

struct KnownHostTrustDecision {
  enum class Case { Changed, FirstTrust, Trusted };
  using Value = std::variant<KnownHostMismatch, records::KnownHostRecord, records::KnownHostRecord>;
  Value value;

  static KnownHostTrustDecision changed(KnownHostMismatch m) { return {Value(std::in_place_index<0>, std::move(m))}; }
  static KnownHostTrustDecision firstTrust(records::KnownHostRecord r) { return {Value(std::in_place_index<1>, std::move(r))}; }
  static KnownHostTrustDecision trusted(records::KnownHostRecord r) { return {Value(std::in_place_index<2>, std::move(r))}; }
  Case kind() const noexcept { return static_cast<Case>(value.index()); }
  /// The record of a firstTrust or trusted decision; nothing for changed.
  const records::KnownHostRecord* record() const noexcept;
  /// The case accessors in declaration order: changed, firstTrust, trusted.
  static const std::vector<sync_runtime_models::AnyCasePath<KnownHostTrustDecision>>& allCasePaths() {
    static const std::vector<sync_runtime_models::AnyCasePath<KnownHostTrustDecision>> paths = {
        {"changed", 0}, {"firstTrust", 1}, {"trusted", 2}};
    return paths;
  }
  friend bool operator==(const KnownHostTrustDecision& a, const KnownHostTrustDecision& b) { return a.value == b.value; }
};

namespace known_host_trust_decision_cases {
inline constexpr sync_runtime_models::CasePath<KnownHostTrustDecision, 0> changed{"changed"};
// firstTrust and trusted carry the same record type; the paths tell them apart by case.
inline constexpr sync_runtime_models::CasePath<KnownHostTrustDecision, 1> firstTrust{"firstTrust"};
inline constexpr sync_runtime_models::CasePath<KnownHostTrustDecision, 2> trusted{"trusted"};
}  // namespace known_host_trust_decision_cases

struct KnownHostVerification {
  KnownHostCheck check;
  KnownHostTrustDecision decision;
  friend bool operator==(const KnownHostVerification&, const KnownHostVerification&) = default;
};

struct KnownHostVerificationError : std::exception {
  enum class Case { MissingCommitResult, SessionAlreadyCommitted };
  Case kind = Case::SessionAlreadyCommitted;
  std::string text;
  const char* what() const noexcept override { return "known-host verification failed"; }
  friend bool operator==(const KnownHostVerificationError& a, const KnownHostVerificationError& b) {
    return a.kind == b.kind && a.text == b.text;
  }
};

struct KnownHostsClientError : std::exception {
  const char* what() const noexcept override { return "knownHostsClientNotConfigured"; }
  friend bool operator==(const KnownHostsClientError&, const KnownHostsClientError&) { return true; }
};

/// A failure of the live client's store, or a check it cannot take (a
/// fingerprint that is not "SHA256:" and 43 base64 characters).
struct KnownHostsStoreError : std::exception {
  explicit KnownHostsStoreError(diagnostics::Error e) : error(std::move(e)), text(error.report()) {}
  const char* what() const noexcept override { return text.c_str(); }
  diagnostics::Error error;
  std::string text;
};

using PrepareVerification = std::function<runtime::Awaitable<KnownHostVerification>(KnownHostCheck)>;
using CommitVerification =
    std::function<runtime::Awaitable<std::vector<KnownHostTrustDecision>>(std::vector<KnownHostVerification>)>;

struct KnownHostsClient {
  std::function<runtime::Awaitable<records::KnownHostRecord>(KnownHostCheck)> accept;
  CommitVerification commit;
  PrepareVerification prepare;

  /// The test value: accept and prepare fail; commit of nothing answers nothing.
  static KnownHostsClient unconfigured();
  /// Answers firstTrust for every check, records dated 1970.
  static KnownHostsClient previewValue();
  /// Known hosts in the record store.
  static KnownHostsClient live(std::shared_ptr<records::Database> db);
};

/// The verifications of one batch, committed together, once.
///
/// Threads: every call runs on the session's own strand; calls may be made from
/// any executor and verify() calls may overlap. Cancellation: a commit whose task
/// is cancelled before it starts fails with the cancellation error and drops its
/// batch; once started it is not stopped by the session.
class KnownHostVerificationSession {
 public:
  KnownHostVerificationSession(runtime::Executor ex, PrepareVerification prepare, CommitVerification commit);

  /// The decision for `check`; records it for the commit when it has a record.
  /// Fails with sessionAlreadyCommitted after a commit.
  runtime::Awaitable<KnownHostTrustDecision> verify(KnownHostCheck check);
  /// Commits the pending verifications in ascending id order and returns the
  /// commit's decisions; an empty list once committed.
  runtime::Awaitable<std::vector<KnownHostTrustDecision>> commit();

 private:
  // Touched on the strand, except that commit() marks the session committed
  // and takes the batch at once, under the lock, before it suspends.
  struct State {
    std::mutex mutex;
    bool isCommitted = false;
    std::map<std::string, KnownHostVerification> pending;
  };
  runtime::Awaitable<KnownHostTrustDecision> verify_here(KnownHostCheck check);
  runtime::Awaitable<std::vector<KnownHostTrustDecision>> commit_batch(std::vector<KnownHostVerification> batch);

  runtime::Actor actor_;
  PrepareVerification prepareVerification_;
  CommitVerification commitVerification_;
  std::shared_ptr<State> state_;
};

/// "SHA256:" and the unpadded base64 of SHA-256 over `key_blob`.
std::string fingerprintSHA256(std::span<const std::uint8_t> key_blob);

}  // namespace security_feature
