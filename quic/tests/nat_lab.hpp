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
// again on destruction. Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN), `ip` and `nft`; available() says why
// not.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quic::test {

class NatLab {
 public:
  NatLab() : prefix_("krq" + std::to_string(::getpid() % 100000)) {
    if (std::system("command -v ip >/dev/null 2>&1 && command -v nft >/dev/null 2>&1") != 0) {
      why_ = "the ip and nft commands are not installed";
      return;
    }
    for (const char* n : {"a", "na", "m", "nb", "b"}) {
      if (!run("ip netns add " + ns(n))) {
        why_ = "cannot create network namespaces (needs root or CAP_SYS_ADMIN)";
        teardown();
        return;
      }
      made_.push_back(ns(n));
      run(exec(n, "ip link set lo up"));
    }
    bool ok = link("a", "a0", "10.61.1.2/24", "na", "in0", "10.61.1.1/24") &&
              link("na", "pub0", "172.31.1.2/24", "m", "mid0", "172.31.1.1/24") &&
              link("b", "b0", "10.62.1.2/24", "nb", "in0", "10.62.1.1/24") &&
              link("nb", "pub0", "172.31.2.2/24", "m", "mid1", "172.31.2.1/24") &&
              run(exec("a", "ip route add default via 10.61.1.1")) &&
              run(exec("b", "ip route add default via 10.62.1.1")) &&
              run(exec("na", "ip route add default via 172.31.1.1")) &&
              run(exec("nb", "ip route add default via 172.31.2.1")) &&
              run(exec("na", "sysctl -q -w net.ipv4.ip_forward=1")) &&
              run(exec("nb", "sysctl -q -w net.ipv4.ip_forward=1")) &&
              run(exec("m", "sysctl -q -w net.ipv4.ip_forward=1")) && nat("na") && nat("nb");
    if (!ok) {
      why_ = "cannot set up the namespaces' links, routes or nftables rules";
      teardown();
      return;
    }
    ready_ = true;
  }
  ~NatLab() { teardown(); }
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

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
    int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/var/run/netns/" + ns(which)).c_str(), O_RDONLY | O_CLOEXEC);
    struct Back {
      int self, target;
      ~Back() {
        if (self >= 0) {
          ::setns(self, CLONE_NEWNET);
          ::close(self);
        }
        if (target >= 0) ::close(target);
      }
    } back{self, target};
    if (self < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
      throw std::runtime_error("cannot enter namespace " + ns(which));
    }
    return fn();
  }

 private:
  std::string ns(const std::string& n) const { return prefix_ + "-" + n; }
  std::string exec(const std::string& n, const std::string& cmd) const {
    return "ip netns exec " + ns(n) + " " + cmd;
  }
  static bool run(const std::string& cmd) {
    bool ok = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
    if (!ok && std::getenv("NATLAB_DEBUG")) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    return ok;
  }

  bool link(const std::string& n1, const std::string& if1, const std::string& a1, const std::string& n2,
            const std::string& if2, const std::string& a2) {
    std::string tmp1 = prefix_ + "x" + std::to_string(links_), tmp2 = prefix_ + "y" + std::to_string(links_);
    ++links_;
    return run("ip link add " + tmp1 + " type veth peer name " + tmp2) &&
           run("ip link set " + tmp1 + " netns " + ns(n1)) &&
           run("ip link set " + tmp2 + " netns " + ns(n2)) &&
           run(exec(n1, "ip link set " + tmp1 + " name " + if1)) &&
           run(exec(n2, "ip link set " + tmp2 + " name " + if2)) &&
           run(exec(n1, "ip addr add " + a1 + " dev " + if1)) &&
           run(exec(n2, "ip addr add " + a2 + " dev " + if2)) &&
           run(exec(n1, "ip link set dev " + if1 + " up")) && run(exec(n2, "ip link set dev " + if2 + " up"));
  }

  bool nat(const std::string& n) {
    std::string path = "/tmp/" + ns(n) + ".nft";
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
    bool ok = run(exec(n, "nft -f " + path));
    std::remove(path.c_str());
    return ok;
  }

  void teardown() {
    for (auto& n : made_) run("ip netns del " + n);
    made_.clear();
    ready_ = false;
  }

  std::string prefix_;
  std::string why_;
  std::vector<std::string> made_;
  int links_ = 0;
  bool ready_ = false;
};

}  // namespace quic::test
