#pragma once
// The key derivation of encrypted OpenSSH key files: bcrypt_pbkdf, a PBKDF2
// variant whose pseudo-random function is bcrypt's hash on Blowfish with the
// "expensive" key schedule.

#include <cstdint>
#include <span>

namespace security_feature {

/// Fills `key` from the passphrase and salt with `rounds` rounds (>= 1).
/// False for an empty passphrase or salt, or a key longer than 1024 bytes.
bool bcrypt_pbkdf(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                  std::span<std::uint8_t> key, std::uint32_t rounds);

/// The first words of Blowfish's initial state (the hexadecimal digits of pi),
/// for tests: P-array first, then the four S-boxes.
std::span<const std::uint32_t> blowfish_initial_words();

}  // namespace security_feature
