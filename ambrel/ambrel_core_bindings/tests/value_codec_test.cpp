/*
 * Checks the byte encoding at the engine boundary from the application's side, with hand-written
 * buffers as input or expected output. Reading tests pass a buffer and a read function to lift,
 * which returns a value or throws an EngineInternalError whose kind tells how decoding failed.
 * Later tests cover the writer, the reader's offset after a failed read, and an error buffer the
 * linked engine itself produced. The last ones compare the engine's version and checksums with
 * what the bindings expect, where a mismatch ends the process.
 */
#include <gtest/gtest.h>

#include "ambrel_core/ffi.h"
#include "ambrel_core_bindings/contract.hpp"
#include "ambrel_core_bindings/value_codec.hpp"

namespace ambrel_core_bindings {
namespace {

using Kind = EngineInternalError::Kind;

// Gives the kind of decoding failure, or nullopt when the lift succeeds, so a buffer accepted by
// mistake shows up as a failed comparison. Other exception types pass through to the test.
template <class F>
std::optional<Kind> failure_of(const Bytes& b, F read) {
  try {
    lift(b, read);
  } catch (const EngineInternalError& e) {
    return e.kind();
  }
  return std::nullopt;
}

TEST(ValueCodecTest, ErrorBuffers) {
  // The first four bytes are the big-endian case index, 6 for Refused; the next four are the
  // refusal's own index, 4 for RateLimited.
  EXPECT_EQ(lift(Bytes{0, 0, 0, 6, 0, 0, 0, 4}, read_ambrel_error),
            AmbrelError::refused(ControlRefusal::RateLimited));
  EXPECT_EQ(lift(Bytes{0, 0, 0, 1}, read_ambrel_error), AmbrelError::plain(AmbrelError::Case::InvalidKey));
  EXPECT_EQ(lift(Bytes{0, 0, 0, 8}, read_ambrel_error),
            AmbrelError::plain(AmbrelError::Case::MediaUnavailable));
  EXPECT_EQ(failure_of(Bytes{0, 0, 0, 9}, read_ambrel_error), Kind::UnexpectedEnumCase);
  // The outer case is valid here, but refusals end at 5, so the nested index must be checked as
  // well.
  EXPECT_EQ(failure_of(Bytes{0, 0, 0, 6, 0, 0, 0, 6}, read_ambrel_error), Kind::UnexpectedEnumCase);
  const auto bind = lift(Bytes{0, 0, 0, 2, 0, 0, 0, 1, 'x'}, read_ambrel_error);
  EXPECT_EQ(bind, AmbrelError::with_message(AmbrelError::Case::Bind, "x"));
  EXPECT_FALSE(bind == AmbrelError::with_message(AmbrelError::Case::Connect, "x"));
  // Equality and hash both take in the case, not just the message the two errors share.
  EXPECT_NE(bind.hash(), AmbrelError::with_message(AmbrelError::Case::Connect, "x").hash());
  // The count promises two bytes and one is there, an overflow; the next buffer has a byte left
  // over after a complete value, which is IncompleteData instead.
  EXPECT_EQ(failure_of(Bytes{0, 0, 0, 2, 0, 0, 0, 2, 'x'}, read_ambrel_error), Kind::BufferOverflow);
  EXPECT_EQ(failure_of(Bytes{0, 0, 0, 1, 0}, read_ambrel_error), Kind::IncompleteData);
}

TEST(ValueCodecTest, ErrorDescriptions) {
  EXPECT_STREQ(AmbrelError::plain(AmbrelError::Case::InvalidKey).what(),
               "AmbrelCoreBindings.AmbrelError.InvalidKey");
  EXPECT_STREQ(AmbrelError::with_message(AmbrelError::Case::Publish, "timed out").what(),
               "AmbrelCoreBindings.AmbrelError.Publish(message: \"timed out\")");
  EXPECT_STREQ(
      AmbrelError::refused(ControlRefusal::RateLimited).what(),
      "AmbrelCoreBindings.AmbrelError.Refused(refusal: AmbrelCoreBindings.ControlRefusal.rateLimited)");
  EXPECT_STREQ(AmbrelError::with_message(AmbrelError::Case::Stream, "a \"b\"\\\n").what(),
               "AmbrelCoreBindings.AmbrelError.Stream(message: \"a \\\"b\\\"\\\\\\n\")");
  EXPECT_STREQ(EngineInternalError(Kind::BufferOverflow).what(),
               "Reading the requested value would read past the end of the buffer");
  EXPECT_STREQ(EngineInternalError(Kind::EnginePanic, "boom").what(), "boom");
}

TEST(ValueCodecTest, EnumerationsAndRecords) {
  // Case 2 is ClockJumped, followed by a signed 64-bit value: 0xf1f0 with all higher bits set is
  // 0xf1f0 - 0x10000 = -3600.
  auto event = lift(Bytes{0, 0, 0, 2, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf1, 0xf0}, read_host_event);
  EXPECT_EQ(std::get<ClockJumped>(event).seconds, -3600);
  EXPECT_EQ(failure_of(Bytes{0, 0, 0, 3}, read_host_event), Kind::UnexpectedEnumCase);

  auto optional_path = [](EngineReader& r) -> std::optional<SessionPath> {
    if (!r.tag()) return std::nullopt;
    return read_session_path(r);
  };
  EXPECT_EQ(lift(Bytes{1, 0, 0, 0, 2}, optional_path), SessionPath::Relayed);
  EXPECT_EQ(lift(Bytes{1, 0, 0, 0, 1}, optional_path), SessionPath::Direct);
  EXPECT_EQ(failure_of(Bytes{1, 0, 0, 0, 0}, optional_path), Kind::UnexpectedEnumCase);

  // Tag 0 means no guest and adds no further bytes, so the port follows at once: 0x170c = 5900.
  EXPECT_EQ(lift(Bytes{0, 0x17, 0x0c}, read_open_session), (OpenSession{std::nullopt, 5900}));
  EXPECT_EQ(failure_of(Bytes{2, 0, 22}, read_open_session), Kind::UnexpectedOptionalTag);

  // A person with both optionals absent and a name that is not UTF-8.
  Bytes person{0, 0, 0, 1, 7, 0, 0, 0, 2, 'a', 0xff, 0, 0, 0, 0, 0, 0};
  auto p = lift(person, read_person);
  // The stray 0xff becomes U+FFFD; a badly encoded name does not make the whole record fail.
  EXPECT_EQ(p.name, "a\ufffd");
  EXPECT_FALSE(p.access_until);
  EXPECT_FALSE(p.last_connected);

  EXPECT_EQ(lift(Bytes{0, 0, 0, 0, 0, 0, 0, 0}, read_people), AmbrelPeople{});
  EXPECT_EQ(lift(Bytes{0, 0, 0, 5, 0, 0, 0, 0}, read_media_session), (MediaSession{5, {}}));

  // No guests, then one invite: a one-byte id (9), an empty port list and a 64-bit redeem_until of
  // 7.
  Bytes people{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(lift(people, read_people).invites.at(0).redeem_until, 7u);
  // Without its last byte, redeem_until has seven of the eight bytes it needs.
  Bytes cut(people.begin(), people.end() - 1);
  EXPECT_EQ(failure_of(cut, read_people), Kind::BufferOverflow);
  people.push_back(0);
  EXPECT_EQ(failure_of(people, read_people), Kind::IncompleteData);
  // A negative count fails rather than reading on.
  EXPECT_EQ(failure_of(Bytes{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}, read_people), Kind::BufferOverflow);
}

TEST(ValueCodecTest, WritersMatchTheEngineLifts) {
  EngineWriter w;
  w.ports({22, 5900});
  EXPECT_EQ(w.data(), (Bytes{0, 0, 0, 2, 0, 22, 0x17, 0x0c}));
  EngineWriter o;
  // A present value is tag 1 and eight big-endian bytes (86400 = 0x15180); an absent one is the
  // single byte 0.
  o.optional_u64(86400);
  o.optional_u64(std::nullopt);
  EXPECT_EQ(o.data(), (Bytes{1, 0, 0, 0, 0, 0, 1, 0x51, 0x80, 0}));
}

// A fixed-width read past the end fails as an overflow and leaves the offset where it was.
TEST(ValueCodecTest, AReadPastTheEndMovesNothing) {
  const Bytes three{0, 1, 2};
  EngineReader r(three);
  try {
    r.i32();
    ADD_FAILURE() << "read 4 bytes of 3";
  } catch (const EngineInternalError& e) {
    EXPECT_EQ(e.kind(), Kind::BufferOverflow);
  }
  EXPECT_EQ(r.remaining(), 3u);
  // Reads 0x0001 from the first two bytes, which works only if the failed i32 consumed nothing.
  EXPECT_EQ(r.u16(), 1);
  EXPECT_EQ(r.u8(), 2);
  EXPECT_FALSE(r.has_remaining());
}

// Both sides of the boundary read and write the same bytes.
TEST(ValueCodecTest, EngineErrorsReadBack) {
  EngineCallStatus st{};
  // A count of 1 and one key byte: well formed as an encoding, but too short for a key, so the
  // engine itself has to refuse it.
  const Bytes short_key{0, 0, 0, 1, 0};
  auto b = ambrel_core_buffer_from_bytes({static_cast<int32_t>(short_key.size()), short_key.data()}, &st);
  ambrel_core_func_public_key(b, &st);
  // Stops the test here on any other code, since error_buf is decoded next.
  ASSERT_EQ(st.code, 1);
  const auto error =
      lift(std::span<const std::uint8_t>(st.error_buf.data, st.error_buf.length), read_ambrel_error);
  EXPECT_EQ(error, AmbrelError::plain(AmbrelError::Case::InvalidKey));
  // The error buffer is released through the engine, and only after lift has read the span that
  // views it.
  ambrel_core_buffer_free(st.error_buf, &st);
}

TEST(ContractTest, LinkedEnginePasses) {
  EXPECT_EQ(check_contract(linked_engine()), InitializationResult::Passed);
  ensure_ambrel_core_initialized();
}

// Has to differ from the version the bindings expect, or the mismatch below disappears.
std::uint32_t other_version() {
  return 31;
}
std::uint16_t wrong_checksum() {
  return 1;
}

// check_contract returns its verdict, while ensure_contract ends the process; EXPECT_DEATH runs
// that in a child process and matches the text against its stderr.
TEST(ContractDeathTest, MismatchStopsTheProcess) {
  EngineContract old_version = linked_engine();
  old_version.version = other_version;
  EXPECT_EQ(check_contract(old_version), InitializationResult::ContractVersionMismatch);
  EXPECT_DEATH(ensure_contract(old_version), "contract version");

  EngineContract changed = linked_engine();
  // The version still matches here, so the one altered checksum is what gets reported; the index
  // needs at least 18 entries in the list.
  changed.checksums[17].second = wrong_checksum;
  EXPECT_EQ(check_contract(changed), InitializationResult::ApiChecksumMismatch);
  EXPECT_DEATH(ensure_contract(changed), "interface checksums");
}

}  // namespace
}  // namespace ambrel_core_bindings
