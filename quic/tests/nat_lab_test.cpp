// The namespace network of the NAT-traversal tests behaves like two address translators.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "nat_lab.hpp"

namespace quic::test {
namespace {

struct Udp {
  int fd = -1;
  explicit Udp(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Udp() { ::close(fd); }
  void send_to(const char* ip, std::uint16_t port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    char byte = 'x';
    ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The sender of the next datagram within `limit_ms`, as "ip:port"; empty when none came. A
  // datagram that must arrive is given long (a busy machine may deliver it late); one that must
  // not is waited for briefly, which lateness cannot turn into a failure.
  static constexpr int kArrives = 10'000;
  static constexpr int kDropped = 300;
  std::string receive(int limit_ms = kArrives) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, limit_ms) != 1) return {};
    char byte;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::recvfrom(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&a), &len) != 1) return {};
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }
};

TEST(NatLab, TranslatesOutgoingFlowsAndLetsInOnlyTheirAnswers) {
  NatLab lab;
  if (!lab.available()) GTEST_SKIP() << "no namespace network: " << lab.why_unavailable();
  Udp a = lab.inside("a", [] { return Udp(40001); });
  Udp b = lab.inside("b", [] { return Udp(40002); });
  Udp m = lab.inside("m", [] { return Udp(7000); });

  a.send_to(NatLab::kMiddleA, 7000);
  EXPECT_EQ(m.receive(), std::string(NatLab::kNatA) + ":40001");  // masqueraded, port kept
  b.send_to(NatLab::kMiddleB, 7000);
  EXPECT_EQ(m.receive(), std::string(NatLab::kNatB) + ":40002");

  // Unsolicited: dropped at B's translator.
  a.send_to(NatLab::kNatB, 40002);
  EXPECT_EQ(b.receive(Udp::kDropped), "");
  // Once B has sent towards A's public address, A's next datagram gets through, and back.
  b.send_to(NatLab::kNatA, 40001);
  a.send_to(NatLab::kNatB, 40002);
  EXPECT_EQ(b.receive(), std::string(NatLab::kNatA) + ":40001");
  b.send_to(NatLab::kNatA, 40001);
  std::string got = a.receive();
  if (got.empty()) got = a.receive();  // B's first datagram may have got through as well
  EXPECT_EQ(got, std::string(NatLab::kNatB) + ":40002");
}

}  // namespace
}  // namespace quic::test
