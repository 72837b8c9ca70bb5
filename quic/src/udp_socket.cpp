// UDP datagram socket: dual-stack IPv6, GSO/GRO when the kernel has them.

#include "quic/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quic {

namespace {
// A GSO transmit must stay below the 64 KiB UDP limit.
constexpr std::size_t kGsoSegments = 40;
constexpr std::size_t kGroSegments = 64;

// Datagrams are taken from the kernel up to kMessages at a time, one system call for all of
// them; receive() hands them out one by one. Each slot holds a coalesced (GRO) datagram; the
// slots are made on first use and left uninitialised, so the pages no datagram reached cost
// nothing.
struct RecvBatch {
  static constexpr std::size_t kMessages = 16;
  static constexpr std::size_t kSlot = kGroSegments * 1500 + 65536;
  static constexpr std::size_t kControl = 256;

  std::unique_ptr<std::uint8_t[]> data;
  std::array<mmsghdr, kMessages> messages{};
  std::array<iovec, kMessages> iov{};
  std::array<sockaddr_in6, kMessages> names{};
  alignas(cmsghdr) std::array<char, kMessages * kControl> control{};
  std::size_t count = 0;  // received by the last call
  std::size_t next = 0;   // the next one to hand out
  // The last call took fewer than it asked for, so it left the socket empty: once its datagrams
  // are handed out, the next receive says so without asking the kernel again (a call that would
  // only find nothing, after every arrival). The wait that follows looks at the socket itself.
  bool drained = false;

  std::uint8_t* slot(std::size_t i) { return data.get() + i * kSlot; }

  // Ready for the next call: every header's lengths reset (the kernel overwrites them).
  mmsghdr* prepare() {
    if (!data) data = std::make_unique_for_overwrite<std::uint8_t[]>(kMessages * kSlot);
    count = 0;
    next = 0;
    for (std::size_t i = 0; i < kMessages; ++i) {
      iov[i] = {slot(i), kSlot};
      msghdr& h = messages[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &names[i];
      h.msg_namelen = sizeof(sockaddr_in6);
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = control.data() + i * kControl;
      h.msg_controllen = kControl;
      messages[i].msg_len = 0;
    }
    return messages.data();
  }
};

}  // namespace

struct UdpSocket::Impl {
  explicit Impl(boost::asio::any_io_executor ex) : sock(std::move(ex)) {}
  boost::asio::ip::udp::socket sock;
  bool gso = false;
  bool gro = false;
  bool dont_fragment = false;
  std::optional<Address> local;
  RecvBatch batch;

  int fd() { return sock.native_handle(); }

  bool send_one(const Transmit& t, std::span<const std::uint8_t> data, std::optional<std::uint16_t> segment,
                int& err) {
    auto dest = to_ipv6(t.destination);
    sockaddr_in6 sa{};
    std::memcpy(&sa, dest.data(), sizeof sa);
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(int)) +
                                  CMSG_SPACE(sizeof(in6_pktinfo))]{};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    std::size_t used = 0;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (segment) {
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::memcpy(CMSG_DATA(cm), &*segment, sizeof(std::uint16_t));
      used += CMSG_SPACE(sizeof(std::uint16_t));
      cm = CMSG_NXTHDR(&msg, cm);
    }
    bool v6_dest = !dest.address().to_v6().is_v4_mapped();
    if (t.ecn && v6_dest && cm) {
      int tclass = static_cast<int>(*t.ecn);
      cm->cmsg_level = IPPROTO_IPV6;
      cm->cmsg_type = IPV6_TCLASS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(cm), &tclass, sizeof tclass);
      used += CMSG_SPACE(sizeof(int));
      cm = CMSG_NXTHDR(&msg, cm);
    }
    if (t.source && t.source->is_v6() && !t.source->to_v6().is_v4_mapped() && v6_dest && cm) {
      in6_pktinfo pi{};
      auto b = t.source->to_v6().to_bytes();
      std::memcpy(&pi.ipi6_addr, b.data(), 16);
      cm->cmsg_level = IPPROTO_IPV6;
      cm->cmsg_type = IPV6_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof pi);
      std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
      used += CMSG_SPACE(sizeof pi);
    }
    msg.msg_controllen = used;
    if (used == 0) msg.msg_control = nullptr;
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (::sendmsg(fd(), &msg, MSG_NOSIGNAL) >= 0) return true;
      if (errno != EINTR) break;
    }
    err = errno;
    return false;
  }
};

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpSocket::~UdpSocket() = default;

diagnostics::Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(boost::asio::any_io_executor executor,
                                                                const Address& address,
                                                                UdpSocketOptions options) {
  auto impl = std::make_unique<Impl>(std::move(executor));
  boost::system::error_code ec;
  // Closed on exec: a child process must not keep the port after the socket closes (a rebind
  // onto the same port would find it taken).
  const int raw = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (raw < 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    impl->sock.assign(boost::asio::ip::udp::v6(), raw, ec);
    if (ec) ::close(raw);
  }
  if (!ec) impl->sock.set_option(boost::asio::ip::v6_only(options.ipv6_only), ec);
  const int reuse = 1;
  if (!ec && options.take_over_port &&
      ::setsockopt(impl->fd(), SOL_SOCKET, SO_REUSEPORT, &reuse, sizeof reuse) != 0) {
    ec.assign(errno, boost::system::system_category());
  }
  if (!ec) impl->sock.bind(to_ipv6(address), ec);
  if (!ec && options.take_over_port) {
    const int off = 0;
    ::setsockopt(impl->fd(), SOL_SOCKET, SO_REUSEPORT, &off, sizeof off);
  }
  if (!ec) impl->sock.non_blocking(true, ec);
  if (ec) {
    return make_error(Errc::Socket, "cannot bind " + address.address().to_string() + ":" +
                                        std::to_string(address.port()) + ": " + ec.message());
  }
  int fd = impl->fd();
  int one = 1;
  // Room for bursts: a fast sender overruns the default buffers at once, and every datagram
  // lost there costs the sender its congestion window. Beyond the system limit when allowed.
  if (auto bytes = options.receive_buffer_size) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &*bytes, sizeof *bytes) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*bytes, sizeof *bytes);
    }
  }
  if (auto bytes = options.send_buffer_size) {
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &*bytes, sizeof *bytes) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &*bytes, sizeof *bytes);
    }
  }
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
  int probe = IPV6_PMTUDISC_PROBE;
  int probe4 = IP_PMTUDISC_PROBE;
  bool df6 = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe) == 0;
  bool df4 = ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe4, sizeof probe4) == 0;
  impl->dont_fragment = df6 && df4;
  if (options.allow_gro) impl->gro = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  if (options.allow_gso) {
    int seg = 0;
    socklen_t len = sizeof seg;
    impl->gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &len) == 0;
  }
  auto local = impl->sock.local_endpoint(ec);
  if (!ec) impl->local = local;
  return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

namespace {

// What the kernel said about a datagram besides its bytes and source: the coalesced segments'
// size, the address it was sent to, its ECN mark.
void read_control(msghdr& msg, RecvMeta& meta) {
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int stride = 0;
      std::memcpy(&stride, CMSG_DATA(cm), sizeof stride);
      if (stride > 0) meta.stride = static_cast<std::size_t>(stride);
    } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
      boost::asio::ip::address_v6::bytes_type b{};
      std::memcpy(b.data(), &pi.ipi6_addr, 16);
      meta.destination = boost::asio::ip::address_v6(b);
    } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi{};
      std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
      boost::asio::ip::address_v4::bytes_type b{};
      std::memcpy(b.data(), &pi.ipi_addr, 4);
      meta.destination =
          boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, boost::asio::ip::address_v4(b));
    } else if ((cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_TCLASS) ||
               (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_TOS)) {
      unsigned char tos = 0;
      if (cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(cm), sizeof v);
        tos = static_cast<unsigned char>(v);
      } else {
        std::memcpy(&tos, CMSG_DATA(cm), 1);
      }
      meta.ecn = static_cast<Ecn>(tos & 3);
    }
  }
}

}  // namespace

std::error_code UdpSocket::try_receive(std::span<std::uint8_t> buffer, RecvMeta& meta) {
  std::span<const std::uint8_t> data;
  const auto ec = try_receive_in_place(buffer.size(), meta, data);
  if (!ec && !data.empty()) std::memcpy(buffer.data(), data.data(), data.size());
  return ec;
}

std::error_code UdpSocket::try_receive_in_place(std::size_t limit, RecvMeta& meta, std::span<const std::uint8_t>& data) {
  auto& batch = impl_->batch;
  for (;;) {
    if (!impl_->sock.is_open()) return std::make_error_code(std::errc::operation_canceled);
    if (batch.next < batch.count) {
      mmsghdr& m = batch.messages[batch.next];
      const std::uint8_t* bytes = batch.slot(batch.next);
      ++batch.next;
      const std::size_t n = m.msg_len;
      // Larger than any QUIC datagram, or than the caller takes: drop it.
      if ((m.msg_hdr.msg_flags & MSG_TRUNC) || n > limit) continue;
      data = {bytes, n};
      meta = RecvMeta{};
      std::memcpy(meta.source.data(), &batch.names[batch.next - 1],
                  std::min<std::size_t>(m.msg_hdr.msg_namelen, sizeof(sockaddr_in6)));
      meta.source = to_ipv6(meta.source);
      meta.length = n;
      meta.stride = n;
      read_control(m.msg_hdr, meta);
      return {};
    }
    if (batch.drained) {
      batch.drained = false;
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    const int n = ::recvmmsg(impl_->fd(), batch.prepare(), RecvBatch::kMessages, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return std::make_error_code(std::errc::resource_unavailable_try_again);
      return std::error_code(err, std::system_category());
    }
    batch.count = static_cast<std::size_t>(n);
    batch.drained = batch.count < RecvBatch::kMessages;
  }
}

boost::asio::awaitable<void> UdpSocket::readable() {
  if (!impl_->sock.is_open()) co_return;
  if (impl_->batch.next < impl_->batch.count) co_return;  // taken from the kernel already
  // The wait asks the system whether the socket is readable, which a drained batch only
  // presumed: the receive after it asks the kernel.
  impl_->batch.drained = false;
  boost::system::error_code ec;
  co_await impl_->sock.async_wait(boost::asio::ip::udp::socket::wait_read,
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

bool UdpSocket::is_open() const {
  return impl_->sock.is_open();
}

int UdpSocket::native_handle() const {
  return impl_->sock.is_open() ? const_cast<Impl&>(*impl_).fd() : -1;
}

boost::asio::awaitable<std::error_code> UdpSocket::receive(std::span<std::uint8_t> buffer, RecvMeta& meta) {
  for (;;) {
    auto ec = try_receive(buffer, meta);
    if (ec != std::errc::resource_unavailable_try_again) co_return ec;
    co_await readable();
    if (!impl_->sock.is_open()) co_return std::make_error_code(std::errc::operation_canceled);
  }
}

boost::asio::awaitable<std::error_code> UdpSocket::receive_in_place(std::span<std::uint8_t> buffer, RecvMeta& meta,
                                                                    std::span<const std::uint8_t>& data) {
  for (;;) {
    auto ec = try_receive_in_place(buffer.size(), meta, data);
    if (ec != std::errc::resource_unavailable_try_again) co_return ec;
    co_await readable();
    if (!impl_->sock.is_open()) co_return std::make_error_code(std::errc::operation_canceled);
  }
}

SendStatus UdpSocket::try_send(const Transmit& transmit) {
  if (!impl_->sock.is_open()) return SendStatus::Failed;
  auto data = transmit.contents;
  std::size_t seg = transmit.segment_size.value_or(data.size());
  if (seg == 0) return SendStatus::Failed;
  int err = 0;
  if (seg < data.size() && impl_->gso) {
    if (impl_->send_one(transmit, data, static_cast<std::uint16_t>(seg), err)) return SendStatus::Sent;
    if (err == EAGAIN || err == EWOULDBLOCK) return SendStatus::WouldBlock;
    if (err != EIO && err != EINVAL) return SendStatus::Failed;
    impl_->gso = false;  // the device cannot segment: one datagram at a time from now on
  }
  bool any = false;
  for (std::size_t off = 0; off < data.size(); off += seg) {
    auto part = data.subspan(off, std::min(seg, data.size() - off));
    if (!impl_->send_one(transmit, part, std::nullopt, err)) {
      if ((err == EAGAIN || err == EWOULDBLOCK) && !any) return SendStatus::WouldBlock;
      return any ? SendStatus::Sent : SendStatus::Failed;
    }
    any = true;
  }
  return SendStatus::Sent;
}

boost::asio::awaitable<void> UdpSocket::writable() {
  if (!impl_->sock.is_open()) co_return;
  boost::system::error_code ec;
  co_await impl_->sock.async_wait(boost::asio::ip::udp::socket::wait_write,
                                  boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

std::optional<Address> UdpSocket::local_address() const {
  return impl_->local;
}
std::size_t UdpSocket::max_transmit_segments() const {
  return impl_->gso ? kGsoSegments : 1;
}
std::size_t UdpSocket::max_receive_segments() const {
  return impl_->gro ? kGroSegments : 1;
}
std::optional<std::size_t> UdpSocket::max_payload_to(const Address& to) const {
  // The kernel answers for a connected socket: the MTU of the route's interface, or the path
  // MTU it learnt for that destination. Connecting a datagram socket sends nothing.
  const Address plain = unmap(to);
  const bool v4 = plain.address().is_v4();
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const bool known = ::connect(fd, plain.data(), static_cast<socklen_t>(plain.size())) == 0 &&
                     ::getsockopt(fd, v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU : IPV6_MTU, &mtu, &len) == 0;
  ::close(fd);
  // IPv4 and UDP headers take 28 bytes, IPv6 and UDP 48; a UDP length field ends at 65,535.
  const int headers = v4 ? 28 : 48;
  if (!known || mtu <= headers) return std::nullopt;
  return std::min<std::size_t>(static_cast<std::size_t>(mtu - headers), 65'507);
}

bool UdpSocket::may_fragment() const {
  return !impl_->dont_fragment;
}
void UdpSocket::close() {
  boost::system::error_code ec;
  impl_->sock.close(ec);
}
void UdpSocket::hand_over_port() {
  const int on = 1;
  if (impl_->sock.is_open()) ::setsockopt(impl_->fd(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
}
bool UdpSocket::gso_enabled() const {
  return impl_->gso;
}

}  // namespace quic
