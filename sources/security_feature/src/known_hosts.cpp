/*
 * Decides whether a host key is new, already trusted or changed, and records the keys that were
 * accepted. A session prepares each check, keeps the results pending in memory under the record
 * id, and hands them over as one batch when it is committed. Its state is guarded by a mutex, and
 * once commit has been called further checks fail. The live client offers prepare and commit over
 * the database: prepare only reads, while commit decides afresh inside the write before storing.
 */
#include "security_feature/known_hosts.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/this_coro.hpp>

#include "crypto/sha2.hpp"
#include "dependencies/clock.hpp"
#include "encoding/text.hpp"
#include "records/table.hpp"
#include "runtime/clock.hpp"
#include "runtime/errors.hpp"

namespace security_feature {

using records::KnownHostRecord;

// The pointer refers into this decision and is valid only while the decision lives unchanged. A
// changed key gives null, which keeps it out of the pending batch.
const KnownHostRecord* KnownHostTrustDecision::record() const noexcept {
  if (value.index() == 1) return &std::get<1>(value);
  if (value.index() == 2) return &std::get<2>(value);
  return nullptr;
}

// A SHA-256 digest has 32 bytes, which base64 turns into 44 characters with one '=' at the end.
// Dropping it leaves the 43 that normalised() requires.
std::string fingerprintSHA256(std::span<const std::uint8_t> key_blob) {
  auto digest = crypto::sha256(key_blob);
  std::string b64 = encoding::base64_encode(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

KnownHostVerificationSession::KnownHostVerificationSession(runtime::Executor ex, PrepareVerification prepare,
                                                           CommitVerification commit)
    : actor_(ex),
      prepareVerification_(std::move(prepare)),
      commitVerification_(std::move(commit)),
      state_(std::make_shared<State>()) {}

namespace {
KnownHostVerificationError already_committed() {
  KnownHostVerificationError e;
  e.kind = KnownHostVerificationError::Case::SessionAlreadyCommitted;
  return e;
}
}  // namespace

runtime::Awaitable<KnownHostTrustDecision> KnownHostVerificationSession::verify(KnownHostCheck check) {
  return actor_.call(verify_here(std::move(check)));
}

runtime::Awaitable<KnownHostTrustDecision> KnownHostVerificationSession::verify_here(KnownHostCheck check) {
  // Its own reference to the state means that the code after the co_await no longer needs the
  // session object.
  auto state = state_;
  {
    // The block ends the lock before the co_await, since the mutex must not stay held across a
    // suspension.
    std::lock_guard lock(state->mutex);
    if (state->isCommitted) throw already_committed();
  }
  auto prepared = co_await prepareVerification_(std::move(check));
  // From here to the end nothing suspends: the look-up and the store are one step.
  std::lock_guard lock(state->mutex);
  // commit() may have taken the batch while prepare was suspended; an entry added now would never
  // be written.
  if (state->isCommitted) throw already_committed();
  const KnownHostRecord* r = prepared.decision.record();
  // A changed key carries no record here, so it is answered at once and not made pending.
  if (r == nullptr) co_return prepared.decision;
  auto it = state->pending.find(r->id);
  if (it != state->pending.end()) {
    const KnownHostRecord* earlier = it->second.decision.record();
    // The earlier check of the same id wins within a session. If fingerprint A is pending and B
    // arrives, B is reported as changed against A, and A stays pending, even when the database
    // knows neither.
    if (earlier != nullptr && earlier->fingerprintSHA256 != r->fingerprintSHA256)
      co_return KnownHostTrustDecision::changed({r->fingerprintSHA256, *earlier});
  }
  // Copied first, because the next line moves the prepared value into the map.
  auto decision = prepared.decision;
  state->pending.insert_or_assign(r->id, std::move(prepared));
  co_return decision;
}

// Not a coroutine itself: the session is closed and its batch taken at the call, even if the
// returned awaitable is never awaited.
runtime::Awaitable<std::vector<KnownHostTrustDecision>> KnownHostVerificationSession::commit() {
  // Committed before anything that can fail or suspend: a commit whose task is
  // cancelled drops its batch, and no later commit takes it up.
  std::vector<KnownHostVerification> batch;  // the map keeps ids in ascending text order
  bool already = false;
  {
    std::lock_guard lock(state_->mutex);
    already = state_->isCommitted;
    state_->isCommitted = true;
    for (auto& [id, v] : state_->pending) batch.push_back(std::move(v));
    state_->pending.clear();
  }
  // A repeated commit succeeds with an empty list, whereas verify throws after a commit.
  if (already) {
    // The lambda captures nothing, so its coroutine does not need the closure, which is destroyed
    // at the end of the statement.
    return []() -> runtime::Awaitable<std::vector<KnownHostTrustDecision>> { co_return std::vector<KnownHostTrustDecision>{}; }();
  }
  return actor_.call(commit_batch(std::move(batch)));
}

runtime::Awaitable<std::vector<KnownHostTrustDecision>> KnownHostVerificationSession::commit_batch(
    std::vector<KnownHostVerification> batch) {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  // Catches a cancellation that arrived before the commit function was started, so that nothing is
  // written.
  if (cs.cancelled() != boost::asio::cancellation_type::none) runtime::throw_cancelled();
  co_return co_await commitVerification_(std::move(batch));
}

namespace {

const records::Date kReferenceDate{};

// Both dates get the same value, so a new record starts with its first and last sighting equal.
// The initialiser is positional and depends on the order of the record's fields.
KnownHostRecord record_for(const KnownHostCheck& check, records::Date at) {
  return {KnownHostRecord::stableID(check.host, check.port, check.keyType),
          check.fingerprintSHA256,
          at,
          check.host,
          check.keyType,
          at,
          check.port,
          records::KnownHostTrust::Trusted};
}

// A session that verified nothing can still be committed; a batch with entries throws.
runtime::Awaitable<std::vector<KnownHostTrustDecision>> fail_unless_empty(std::vector<KnownHostVerification> v) {
  if (!v.empty()) throw KnownHostsClientError();
  co_return std::vector<KnownHostTrustDecision>{};
}

}  // namespace

KnownHostsClient KnownHostsClient::unconfigured() {
  return {
      .accept = [](KnownHostCheck) -> runtime::Awaitable<KnownHostRecord> {
        throw KnownHostsClientError();
        co_return KnownHostRecord{};
      },
      .commit = [](std::vector<KnownHostVerification> v) { return fail_unless_empty(std::move(v)); },
      .prepare = [](KnownHostCheck) -> runtime::Awaitable<KnownHostVerification> {
        throw KnownHostsClientError();
        co_return KnownHostVerification{};
      },
  };
}

// Each check is prepared as a first trust, and commit returns the prepared decisions in batch
// order without storing them.
KnownHostsClient KnownHostsClient::previewValue() {
  return {
      .accept = [](KnownHostCheck c) -> runtime::Awaitable<KnownHostRecord> { co_return record_for(c, kReferenceDate); },
      .commit = [](std::vector<KnownHostVerification> v) -> runtime::Awaitable<std::vector<KnownHostTrustDecision>> {
        std::vector<KnownHostTrustDecision> out;
        for (auto& x : v) out.push_back(std::move(x.decision));
        co_return out;
      },
      .prepare = [](KnownHostCheck c) -> runtime::Awaitable<KnownHostVerification> {
        auto r = record_for(c, kReferenceDate);
        co_return KnownHostVerification{std::move(c), KnownHostTrustDecision::firstTrust(std::move(r))};
      },
  };
}

namespace {

using diagnostics::Result;

// Hosts compare in lower case; fingerprints must be SHA256: and 43 base64 characters.
Result<KnownHostCheck> normalised(KnownHostCheck c) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values other than
  // EOF, which bytes above 0x7f would be where char is signed.
  std::transform(c.host.begin(), c.host.end(), c.host.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  const std::string_view fp = c.fingerprintSHA256;
  bool ok = fp.size() == 7 + 43 && fp.substr(0, 7) == "SHA256:";
  // substr throws when the start lies beyond the end, so a fingerprint of three characters starts
  // at 3 instead of 7 and is then rejected for its size.
  for (char ch : fp.substr(std::min<std::size_t>(7, fp.size())))
    ok = ok && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/');
  if (!ok || c.host.empty() || c.keyType.empty() || c.port < 1 || c.port > 65535)
    return diagnostics::Error(records::DatabaseErrc::InvalidValue).with_detail("not a host-key check this store takes");
  return c;
}

// Drops digits finer than a microsecond: 1.2345678 s becomes 1.234567 s.
records::Date now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      records::Date(std::chrono::duration_cast<std::chrono::microseconds>(dependencies::clock().wall_now().time_since_epoch())));
}

Result<KnownHostTrustDecision> decide(records::DatabaseConnection& c, const KnownHostCheck& check) {
  // The key type is left out of the condition so that a host stored under another type is found as
  // well. The ordering fixes which row is front() below.
  auto rows = records::fetchAll<KnownHostRecord>(c, "WHERE \"host\" = ?1 AND \"port\" = ?2 ORDER BY \"keyType\"",
                                                 check.host, check.port);
  if (!rows) return std::move(rows).error();
  for (const auto& r : *rows) {
    if (r.keyType != check.keyType) continue;
    if (r.fingerprintSHA256 == check.fingerprintSHA256) return KnownHostTrustDecision::trusted(r);
    return KnownHostTrustDecision::changed({check.fingerprintSHA256, r});
  }
  // The host is known under another key type: a key that changed type is a changed key.
  if (!rows->empty()) return KnownHostTrustDecision::changed({check.fingerprintSHA256, rows->front()});
  // Only builds the record; nothing is stored until commit_live.
  return KnownHostTrustDecision::firstTrust(record_for(check, now()));
}

// Database bodies return a Result, while the client's operations report failure by throwing; this
// is the step between them.
template <class T>
T or_throw(Result<T> r) {
  if (!r) throw KnownHostsStoreError(std::move(r).error());
  return std::move(*r);
}

// The verification carries the normalised check, not the caller's spelling, so the host is already
// in lower case when it reaches a commit.
runtime::Awaitable<KnownHostVerification> prepare_live(std::shared_ptr<records::Database> db, KnownHostCheck check) {
  auto c = or_throw(normalised(std::move(check)));
  std::function<Result<KnownHostTrustDecision>(records::DatabaseConnection&)> body =
      [c](records::DatabaseConnection& conn) { return decide(conn, c); };
  auto d = or_throw(co_await db->read<KnownHostTrustDecision>(std::move(body)));
  co_return KnownHostVerification{c, std::move(d)};
}

// The batch runs in order within one write. The first error ends it, and the caller gets an
// exception instead of a partial list.
runtime::Awaitable<std::vector<KnownHostTrustDecision>> commit_live(std::shared_ptr<records::Database> db,
                                                                    std::vector<KnownHostVerification> batch) {
  std::function<Result<std::vector<KnownHostTrustDecision>>(records::DatabaseConnection&)> body =
      [batch =
           std::move(batch)](records::DatabaseConnection& c) -> Result<std::vector<KnownHostTrustDecision>> {
    std::vector<KnownHostTrustDecision> out;
    auto at = now();
    for (const auto& v : batch) {
      auto check = normalised(v.check);
      if (!check) return std::move(check).error();
      // Decide again inside the transaction: another writer may have come first.
      auto d = decide(c, *check);
      if (!d) return std::move(d).error();
      // A changed decision matches neither branch: it writes nothing and is only reported.
      if (d->kind() == KnownHostTrustDecision::Case::FirstTrust) {
        auto r = *d->record();
        if (auto ok = records::insert(c, r); !ok) return std::move(ok).error();
      } else if (d->kind() == KnownHostTrustDecision::Case::Trusted) {
        auto r = *d->record();
        r.lastSeenAt = at;
        if (auto ok = records::upsert(c, r); !ok) return std::move(ok).error();
        // Rebuilt so that the returned decision shows the new last-seen time rather than the one
        // read.
        d = KnownHostTrustDecision::trusted(r);
      }
      out.push_back(std::move(*d));
    }
    return out;
  };
  co_return or_throw(co_await db->write<std::vector<KnownHostTrustDecision>>(std::move(body)));
}

// Stores the key as trusted without calling decide, so it also replaces a different fingerprint
// for the same host, port and key type. Rows under other key types are left alone.
runtime::Awaitable<KnownHostRecord> accept_live(std::shared_ptr<records::Database> db, KnownHostCheck check) {
  auto c = or_throw(normalised(std::move(check)));
  std::function<Result<KnownHostRecord>(records::DatabaseConnection&)> body =
      [c](records::DatabaseConnection& conn) -> Result<KnownHostRecord> {
    auto at = now();
    auto existing = records::fetchOne<KnownHostRecord>(
        conn, "WHERE \"host\" = ?1 AND \"port\" = ?2 AND \"keyType\" = ?3", c.host, c.port, c.keyType);
    if (!existing) return std::move(existing).error();
    KnownHostRecord r = record_for(c, at);
    // Taking over the stored id makes the upsert overwrite that row instead of adding another, and
    // the date of the first sighting survives a new fingerprint.
    if (*existing) {
      r.id = (*existing)->id;
      r.firstSeenAt = (*existing)->firstSeenAt;
    }
    if (auto ok = records::upsert(conn, r); !ok) return std::move(ok).error();
    return r;
  };
  co_return or_throw(co_await db->write<KnownHostRecord>(std::move(body)));
}

}  // namespace

// Each closure shares ownership of the database, so it stays open as long as a copy of the client
// exists.
KnownHostsClient KnownHostsClient::live(std::shared_ptr<records::Database> db) {
  return {
      .accept = [db](KnownHostCheck c) { return accept_live(db, std::move(c)); },
      .commit = [db](std::vector<KnownHostVerification> v) { return commit_live(db, std::move(v)); },
      .prepare = [db](KnownHostCheck c) { return prepare_live(db, std::move(c)); },
  };
}

}  // namespace security_feature
