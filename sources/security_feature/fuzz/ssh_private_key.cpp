#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "security_feature/ssh_private_key.hpp"

#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

// Key file text, with and without a passphrase: never a crash, and a key that
// reads writes back to a file that reads to the same key.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& pass : {std::optional<redaction::SecretText>(), std::optional<redaction::SecretText>("pw")}) {
    auto key = security_feature::readSSHPrivateKey(text, pass);
    if (!key) continue;
    auto file = key->openSSHKeyFile();
    auto again = security_feature::readSSHPrivateKey(
        std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
    FUZZ_CHECK(again && *again == *key);
  }
  return 0;
}
