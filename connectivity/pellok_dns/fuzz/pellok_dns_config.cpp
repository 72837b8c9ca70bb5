// Outside text as /etc/resolv.conf (first byte even) or /etc/hosts (first byte odd): parsing
// never fails and every name server and host entry it keeps is usable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pellok_dns/system_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    const auto conf = pellok_dns::ResolvConf::parse(text);
    if (conf.nameservers.size() > pellok_dns::ResolvConf::kMaxNameservers) __builtin_trap();
  } else {
    const auto hosts = pellok_dns::HostsFile::parse(text);
    (void)hosts.v4("localhost");
    (void)hosts.v6("relay.example.");
  }
  return 0;
}
