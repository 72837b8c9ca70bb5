#pragma once
// A small network of namespaces for NAT-traversal tests:
//
//   host A (10.61.1.2) -- NAT A (10.61.1.1 | 172.31.1.2) --+
//                                                          middle (172.31.1.1, 172.31.2.1)
//   host B (10.62.1.2) -- NAT B (10.62.1.1 | 172.31.2.2) --+
//
// Each NAT masquerades what leaves towards the middle and lets in only what answers a flow
// that went out (nftables connection tracking), so neither host can be reached from the
// other until both have sent. Unsolicited datagrams to a translator's own address are
// dropped before connection tracking keeps them, so a later outgoing flow keeps its port. Sockets are made
// inside a namespace by moving the calling thread into it for the duration of a call. Everything is removed
// again on destruction (the namespaces are a netns_lab::Lab). Needs root (or CAP_NET_ADMIN and
// CAP_SYS_ADMIN), `ip` and `nft`; available() says why not.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "netns_lab/netns_lab.hpp"

namespace quic::test {

class NatLab {
 public:
  NatLab() : lab_("krq") {
    if (!lab_.why_unavailable().empty()) {
      why_ = lab_.why_unavailable();
      return;
    }
    if (std::system("command -v nft >/dev/null 2>&1") != 0) {
      why_ = "the nft command is not installed";
      return;
    }
    for (const char* n : {"a", "na", "m", "nb", "b"}) {
      if (!lab_.add(n)) {
        why_ = lab_.why_unavailable();
        return;
      }
    }
    bool ok = lab_.link("a", "a0", "10.61.1.2/24", "na", "in0", "10.61.1.1/24") &&
              lab_.link("na", "pub0", "172.31.1.2/24", "m", "mid0", "172.31.1.1/24") &&
              lab_.link("b", "b0", "10.62.1.2/24", "nb", "in0", "10.62.1.1/24") &&
              lab_.link("nb", "pub0", "172.31.2.2/24", "m", "mid1", "172.31.2.1/24") &&
              lab_.exec("a", "ip route add default via 10.61.1.1") &&
              lab_.exec("b", "ip route add default via 10.62.1.1") &&
              lab_.exec("na", "ip route add default via 172.31.1.1") &&
              lab_.exec("nb", "ip route add default via 172.31.2.1") &&
              lab_.exec("na", "sysctl -q -w net.ipv4.ip_forward=1") &&
              lab_.exec("nb", "sysctl -q -w net.ipv4.ip_forward=1") &&
              lab_.exec("m", "sysctl -q -w net.ipv4.ip_forward=1") && nat("na") && nat("nb");
    if (!ok) {
      why_ = "cannot set up the namespaces' links, routes or nftables rules";
      return;
    }
    ready_ = true;
  }

  bool available() const { return ready_; }
  const std::string& why_unavailable() const { return why_; }

  static constexpr const char* kHostA = "10.61.1.2";
  static constexpr const char* kHostB = "10.62.1.2";
  static constexpr const char* kNatA = "172.31.1.2";
  static constexpr const char* kNatB = "172.31.2.2";
  static constexpr const char* kMiddleA = "172.31.1.1";  // the middle as host A reaches it
  static constexpr const char* kMiddleB = "172.31.2.1";  // ... and as host B does

  // Runs `fn` with the calling thread inside namespace `which` ("a", "b" or "m"); sockets it
  // makes stay there.
  template <class F>
  auto inside(const char* which, F&& fn) {
    return lab_.inside(which, std::forward<F>(fn));
  }

 private:
  bool nat(const std::string& n) {
    std::string path = "/tmp/" + lab_.ns(n) + ".nft";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fputs(
        "table ip nat {\n"
        "  chain post { type nat hook postrouting priority 100; oifname \"pub0\" masquerade; }\n"
        "}\n"
        "table ip filter {\n"
        "  chain gate { type filter hook forward priority 0; policy drop;\n"
        "    ct state established,related accept; iifname \"in0\" accept; }\n"
        "  chain own { type filter hook input priority 0; policy accept;\n"
        "    iifname \"pub0\" ct state new drop; }\n"
        "}\n",
        f);
    std::fclose(f);
    bool ok = lab_.exec(n, "nft -f " + path);
    std::remove(path.c_str());
    return ok;
  }

  netns_lab::Lab lab_;
  std::string why_;
  bool ready_ = false;
};

}  // namespace quic::test
