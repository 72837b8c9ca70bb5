#pragma once
// SSH private keys: reading the text of a key file into a key, and writing a
// key back as an unencrypted OpenSSH key file.
//
// Read: "OPENSSH PRIVATE KEY" (no encryption, or bcrypt with aes128/192/256-ctr
// or aes256-gcm@openssh.com), "RSA PRIVATE KEY" and "EC PRIVATE KEY" (plain or
// with the legacy Proc-Type/DEK-Info encryption), "PRIVATE KEY" and
// "ENCRYPTED PRIVATE KEY" (PKCS#8, PBES2 with PBKDF2 and AES-CBC). Keys:
// Ed25519, ECDSA on P-256, P-384 and P-521, RSA of 1024 to 16384 bits. DSA,
// security-key (sk-) types, certificates, PuTTY files and files of several
// keys are unsupportedFormat. Every key's public part is checked against its
// private part; key-derivation costs are capped.
//
// Errors: passphraseProtected when an encrypted key comes without a
// passphrase; incorrectPassphrase when, after decryption, the check integers,
// the authentication tag, the padding or the structure do not hold;
// unsupportedFormat for everything else.
//
// A key holds its OpenSSH private wire fields (the fields after the key type
// in the private section of an OpenSSH key file). Every printed form shows the
// case name and "<redacted>", never a byte.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "diagnostics/result.hpp"
#include "redaction/secret_text.hpp"

namespace security_feature {

enum class SSHPrivateKeyFormatError { IncorrectPassphrase, PassphraseProtected, UnsupportedFormat };
const diagnostics::ErrorDomain& error_domain(SSHPrivateKeyFormatError) noexcept;

class SSHPrivateKey {
 public:
  enum class Case { Ed25519, EcdsaP256, EcdsaP384, EcdsaP521, Rsa };

  SSHPrivateKey(Case kind, crypto::SecretBuffer fields) : kind_(kind), fields_(std::move(fields)) {}

  Case kind() const noexcept { return kind_; }
  /// The private wire fields.
  const crypto::SecretBuffer& fields() const noexcept { return fields_; }
  /// "ssh-ed25519", "ecdsa-sha2-nistp256", ..., "ssh-rsa".
  std::string_view keyType() const noexcept;
  /// The public key blob (as in an authorized_keys line, before base64).
  std::vector<std::uint8_t> publicKeyBlob() const;
  /// "<type> <base64 blob>".
  std::string authorizedKey() const;
  /// An unencrypted OpenSSH key file ("-----BEGIN OPENSSH PRIVATE KEY-----").
  crypto::SecretBuffer openSSHKeyFile() const;

  friend bool operator==(const SSHPrivateKey& a, const SSHPrivateKey& b) {
    return a.kind_ == b.kind_ && a.fields_ == b.fields_;
  }
  friend std::ostream& operator<<(std::ostream& out, const SSHPrivateKey& key);
  friend void PrintTo(const SSHPrivateKey& key, std::ostream* out);

 private:
  Case kind_;
  crypto::SecretBuffer fields_;
};

/// The name of a case ("ed25519", "ecdsaP256", ...).
std::string_view caseName(SSHPrivateKey::Case c) noexcept;

/// Reads the text of a key file; `passphrase` opens an encrypted one.
diagnostics::Result<SSHPrivateKey, SSHPrivateKeyFormatError> readSSHPrivateKey(
    std::string_view text, const std::optional<redaction::SecretText>& passphrase = std::nullopt);

/// The most rounds of bcrypt, and iterations of PBKDF2, that a key file may ask for.
inline constexpr std::uint32_t kMaxBcryptRounds = 128;
inline constexpr std::uint32_t kMaxPbkdf2Iterations = 600'000;

}  // namespace security_feature
