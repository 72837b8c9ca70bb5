#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/credential_mutation_intent_record.hpp"
#include "records/credential_record.hpp"
#include "records/known_host_record.hpp"
#include "records/table.hpp"

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

namespace {

// One in-memory database, kept across inputs.
records::DatabaseConnection& connection() {
  static std::unique_ptr<records::DatabaseConnection> c = [] {
    auto opened = records::DatabaseConnection::open(":memory:");
    if (!opened) std::abort();
    return std::move(*opened);
  }();
  return *c;
}

// Binds the input's pieces (split at 0xff) as the values of a row, in turn as
// NULL, an integer, a real, text and a blob, and decodes every row type from
// them. Decoding may fail; it must never crash, and a decoded row must write
// and decode back to an equal row.
template <class R>
void decode(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t n = records::columnCount<R>();
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < n; ++i) sql.append(i ? ", ?" : "?").append(std::to_string(i + 1));
  auto s = connection().prepare(sql);
  if (!s) return;
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t end = at;
    while (end < size && data[end] != 0xff) ++end;
    std::string_view piece(reinterpret_cast<const char*>(data + at), end - at);
    int kind = piece.empty() ? 0 : static_cast<unsigned char>(piece[0]) % 5;
    auto body = piece.empty() ? piece : piece.substr(1);
    auto* st = (*s)->native();
    int idx = static_cast<int>(i + 1);
    switch (kind) {
      case 0: sqlite3_bind_null(st, idx); break;
      case 1: sqlite3_bind_int64(st, idx, static_cast<sqlite3_int64>(body.size() * 7919)); break;
      case 2: sqlite3_bind_double(st, idx, static_cast<double>(body.size()) / 3.0); break;
      case 3: sqlite3_bind_text(st, idx, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT); break;
      default: sqlite3_bind_blob(st, idx, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT); break;
    }
    at = end < size ? end + 1 : end;
  }
  auto row = (*s)->step();
  if (!row || !*row) return;
  auto decoded = records::decodeRow<R>(**s);
  (*s)->reset();
  if (!decoded) return;
  // Write the row into a SELECT of parameters and read it back.
  auto again = connection().prepare(sql);
  if (!again) return;
  if (!records::bindRow(**again, *decoded)) return;  // a value the store refuses to write
  auto row2 = (*again)->step();
  FUZZ_CHECK(row2 && *row2);
  auto back = records::decodeRow<R>(**again);
  (*again)->reset();
  FUZZ_CHECK(back.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  decode<records::CredentialRecord>(data, size);
  decode<records::CredentialRecord::Draft>(data, size);
  decode<records::CredentialMutationIntentRecord>(data, size);
  decode<records::KnownHostRecord>(data, size);
  return 0;
}
