// Every fixed label and derivation context of the engine, in one place. They
// are part of the peer protocols: changing one breaks every deployed engine.
#pragma once

#include <string_view>

namespace ambrel_core::labels {

/// TLS exporter label of the keying material that binds proofs to a connection.
inline constexpr std::string_view kSessionExporter = "kestrune ambrel admission key v1";
inline constexpr std::string_view kSessionProof = "kestrune ambrel session proof";
inline constexpr std::string_view kOwnerProof = "kestrune ambrel owner proof";
inline constexpr std::string_view kRedeemProof = "kestrune ambrel redeem proof";
inline constexpr std::string_view kGroupRetirement = "kestrune ambrel group retired";

/// BLAKE3 key-derivation contexts of invite codes.
inline constexpr std::string_view kCodeSecret = "kestrune ambrel 2024-06-01 code's secret";
inline constexpr std::string_view kCodeLookup = "kestrune ambrel 2024-06-01 code's lookup";
inline constexpr std::string_view kInviteSecret = "kestrune ambrel 2024-06 invite's id";
inline constexpr std::string_view kInviteNote = "kestrune ambrel 2024-06 note mask";

static_assert(kSessionExporter.size() == 32);
static_assert(kSessionProof.size() == 29);
static_assert(kOwnerProof.size() == 27);
static_assert(kRedeemProof.size() == 28);
static_assert(kGroupRetirement.size() == 29);
static_assert(kCodeSecret.size() == 40);
static_assert(kCodeLookup.size() == 40);
static_assert(kInviteSecret.size() == 35);
static_assert(kInviteNote.size() == 33);

}  // namespace ambrel_core::labels
