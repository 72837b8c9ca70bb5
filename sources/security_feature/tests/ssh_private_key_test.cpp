#include "security_feature/ssh_private_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "../src/bcrypt_pbkdf.hpp"
#include "bus_fixture/bus_fixture.hpp"

namespace {

using security_feature::readSSHPrivateKey;
using security_feature::SSHPrivateKey;
using Error = security_feature::SSHPrivateKeyFormatError;
using Case = SSHPrivateKey::Case;

struct TempDir {
  TempDir() {
    std::string t = "/tmp/kestrune-keys-test-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs a tool to completion and returns what it printed.
std::string run(std::vector<std::string> argv) {
  bus_fixture::Spawn s;
  s.argv = std::move(argv);
  s.pipe_stdout = true;
  auto p = bus_fixture::spawn(s);
  std::string out;
  while (auto line = p.read_line(std::chrono::seconds(60))) out += *line + "\n";
  int status = p.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << s.argv[0] << " " << s.argv[1];
  return out;
}

// The type and base64 of a public key line.
std::string public_part(const std::string& line) {
  std::istringstream in(line);
  std::string type, blob;
  in >> type >> blob;
  return type + " " + blob;
}

class KeyFiles : public ::testing::Test {
 protected:
  // ssh-keygen with a cheap KDF (-a 2): the reader's work is the same, the test lean.
  std::filesystem::path keygen(const std::string& name, std::vector<std::string> args, const std::string& pass) {
    auto file = dir.path / name;
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-C", "", "-N", pass, "-f", file.string()};
    // The KDF rounds only apply to OpenSSH files.
    if (std::find(args.begin(), args.end(), "-m") == args.end() && std::find(args.begin(), args.end(), "-a") == args.end())
      argv.insert(argv.end(), {"-a", "2"});
    argv.insert(argv.end(), args.begin(), args.end());
    run(argv);
    return file;
  }
  // Reads the file, checks the case and that the public part matches ssh-keygen's,
  // and that ssh-keygen accepts the key written back.
  void check(const std::filesystem::path& file, std::optional<std::string> pass, Case expected,
             std::optional<std::filesystem::path> pub = std::nullopt) {
    SCOPED_TRACE(file.filename().string());
    std::optional<redaction::SecretText> secret;
    if (pass) secret = redaction::SecretText(*pass);
    auto key = readSSHPrivateKey(slurp(file), secret);
    ASSERT_TRUE(key) << static_cast<int>(key.error());
    EXPECT_EQ(key->kind(), expected);
    // ssh-keygen's own public key file, or (for other tools' keys) what ssh-keygen
    // reads from the key written back, checked below against the tool's public key.
    auto pub_file = pub.value_or(std::filesystem::path(file.string() + ".pub"));
    std::optional<std::string> original;
    if (std::filesystem::exists(pub_file)) {
      original = public_part(slurp(pub_file));
      EXPECT_EQ(key->authorizedKey(), *original);
    }
    auto emitted = dir.path / (file.filename().string() + ".emitted");
    {
      std::ofstream out(emitted, std::ios::binary);
      auto text = key->openSSHKeyFile();
      out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
    }
    ::chmod(emitted.c_str(), 0600);
    EXPECT_EQ(public_part(run({"ssh-keygen", "-y", "-f", emitted.string()})), original.value_or(key->authorizedKey()));
    auto again = readSSHPrivateKey(slurp(emitted));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *key);
    if (pass) {
      auto none = readSSHPrivateKey(slurp(file));
      ASSERT_FALSE(none);
      EXPECT_EQ(none.error(), Error::PassphraseProtected);
      auto wrong = readSSHPrivateKey(slurp(file), redaction::SecretText("not the passphrase"));
      ASSERT_FALSE(wrong);
      EXPECT_EQ(wrong.error(), Error::IncorrectPassphrase);
    }
  }

  TempDir dir;
};

TEST_F(KeyFiles, OpenSSHFilesOfEveryKindAndCipher) {
  check(keygen("ed", {"-t", "ed25519"}, ""), std::nullopt, Case::Ed25519);
  check(keygen("ed-enc", {"-t", "ed25519"}, "correct horse"), "correct horse", Case::Ed25519);
  check(keygen("ed-gcm", {"-t", "ed25519", "-Z", "aes256-gcm@openssh.com"}, "pw"), "pw", Case::Ed25519);
  check(keygen("ed-ctr128", {"-t", "ed25519", "-Z", "aes128-ctr"}, "pw"), "pw", Case::Ed25519);
  check(keygen("p256", {"-t", "ecdsa", "-b", "256"}, "pw"), "pw", Case::EcdsaP256);
  check(keygen("p384", {"-t", "ecdsa", "-b", "384"}, ""), std::nullopt, Case::EcdsaP384);
  check(keygen("p521", {"-t", "ecdsa", "-b", "521", "-Z", "aes192-ctr"}, "pw"), "pw", Case::EcdsaP521);
  check(keygen("rsa", {"-t", "rsa", "-b", "2048"}, "pw"), "pw", Case::Rsa);
}

TEST_F(KeyFiles, PemAndPkcs8Files) {
  check(keygen("rsa-pem", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, ""), std::nullopt, Case::Rsa);
  check(keygen("rsa-pem-enc", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, "secret pw"), "secret pw", Case::Rsa);
  check(keygen("p256-pem-enc", {"-t", "ecdsa", "-b", "256", "-m", "PEM"}, "secret pw"), "secret pw", Case::EcdsaP256);
  check(keygen("p384-pkcs8", {"-t", "ecdsa", "-b", "384", "-m", "PKCS8"}, ""), std::nullopt, Case::EcdsaP384);
  check(keygen("p521-pkcs8-enc", {"-t", "ecdsa", "-b", "521", "-m", "PKCS8"}, "secret pw"), "secret pw", Case::EcdsaP521);
  check(keygen("rsa-pkcs8-enc", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, "secret pw"), "secret pw", Case::Rsa);
  // ssh-keygen writes Ed25519 only as OpenSSH files; openssl makes the PKCS#8 ones.
  auto ed = dir.path / "ed-pkcs8";
  run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", ed.string()});
  ::chmod(ed.c_str(), 0600);
  check(ed, std::nullopt, Case::Ed25519);
  // The public key openssl derives is the one in the key read (the last 32 bytes of its DER form).
  auto spki = dir.path / "ed.spki";
  run({"openssl", "pkey", "-in", ed.string(), "-pubout", "-outform", "DER", "-out", spki.string()});
  auto der = slurp(spki);
  auto blob = readSSHPrivateKey(slurp(ed))->publicKeyBlob();
  ASSERT_GE(der.size(), 32u);
  EXPECT_EQ(std::string(blob.end() - 32, blob.end()), der.substr(der.size() - 32));
  auto ed_enc = dir.path / "ed-pkcs8-enc";
  run({"openssl", "pkcs8", "-topk8", "-in", ed.string(), "-out", ed_enc.string(), "-v2", "aes-256-cbc", "-v2prf",
       "hmacWithSHA256", "-iter", "1000", "-passout", "pass:pw"});
  ::chmod(ed_enc.c_str(), 0600);
  auto key = readSSHPrivateKey(slurp(ed_enc), redaction::SecretText("pw"));
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, *readSSHPrivateKey(slurp(ed)));
  EXPECT_EQ(readSSHPrivateKey(slurp(ed_enc)).error(), Error::PassphraseProtected);
  EXPECT_EQ(readSSHPrivateKey(slurp(ed_enc), redaction::SecretText("no")).error(), Error::IncorrectPassphrase);
}

TEST_F(KeyFiles, WhatCannotBeReadIsUnsupported) {
  auto dsa = keygen("dsa", {"-t", "dsa"}, "");
  auto ed = slurp(keygen("ed", {"-t", "ed25519"}, ""));
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {
      {"DSA", slurp(dsa)},
      {"two keys", ed + ed},
      {"PuTTY", "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: x\nPublic-Lines: 2\nAAAA\nAAAA\n"},
      {"a public key", slurp(dir.path / "ed.pub")},
      {"garbage", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"},
      {"no end", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + ed.substr(36, 70)},
      {"empty", ""},
  };
  for (const auto& r : rows) {
    auto key = readSSHPrivateKey(r.text, redaction::SecretText("pw"));
    ASSERT_FALSE(key) << r.name;
    EXPECT_EQ(key.error(), Error::UnsupportedFormat) << r.name;
  }
}

TEST_F(KeyFiles, KeyDerivationCostsAreCapped) {
  auto file = keygen("costly", {"-t", "ed25519", "-a", std::to_string(security_feature::kMaxBcryptRounds + 1)}, "pw");
  auto key = readSSHPrivateKey(slurp(file), redaction::SecretText("pw"));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), Error::UnsupportedFormat);
}

TEST(SSHPrivateKeys, PrintOnlyTheirCase) {
  SSHPrivateKey key(Case::EcdsaP384, crypto::SecretBuffer(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(::testing::PrintToString(key), "SSHPrivateKey.ecdsaP384(<redacted>)");
  std::ostringstream out;
  out << SSHPrivateKey(Case::Rsa, crypto::SecretBuffer(std::vector<std::uint8_t>{9}));
  EXPECT_EQ(out.str(), "SSHPrivateKey.rsa(<redacted>)");
  EXPECT_FALSE(SSHPrivateKey(Case::Rsa, crypto::SecretBuffer(std::vector<std::uint8_t>{1})) ==
               SSHPrivateKey(Case::Ed25519, crypto::SecretBuffer(std::vector<std::uint8_t>{1})));
}

TEST(Blowfish, StartsFromTheDigitsOfPi) {
  auto w = security_feature::blowfish_initial_words();
  ASSERT_EQ(w.size(), 18u + 1024u);
  EXPECT_EQ(w[0], 0x243F6A88u);
  EXPECT_EQ(w[1], 0x85A308D3u);
  EXPECT_EQ(w[17], 0x8979FB1Bu);
  EXPECT_EQ(w[18], 0xD1310BA6u);
  EXPECT_EQ(w[18 + 1023], 0x3AC372E6u);
}

}  // namespace
