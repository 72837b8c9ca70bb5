// The network monitor on rtnetlink: one socket subscribed to link, address and route changes,
// and a full dump of links, addresses and routes after every batch of changes.

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "pellok/netmon.hpp"
#include "runtime/errors.hpp"

namespace pellok {

namespace {

// A file descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // A failed socket() leaves -1 here, which must not be closed.
    if (fd >= 0) ::close(fd);
  }
};

std::optional<IpAddr> ip_from(int family, const void* data, std::size_t len, std::uint32_t scope = 0) {
  // The payload may be longer than the address but not shorter; a short one, or another family,
  // gives nullopt instead of reading past the attribute.
  if (family == AF_INET && len >= 4) {
    boost::asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), data, 4);
    return IpAddr(boost::asio::ip::address_v4(b));
  }
  if (family == AF_INET6 && len >= 16) {
    boost::asio::ip::address_v6::bytes_type b{};
    std::memcpy(b.data(), data, 16);
    boost::asio::ip::address_v6 v6(b);
    // A link-local address means something only together with its interface, so it carries the
    // interface index as its scope. Other addresses keep scope 0.
    if (v6.is_link_local()) v6.scope_id(scope);
    return IpAddr(v6);
  }
  return std::nullopt;
}

// Sends one dump request and hands every answer message to `each`.
template <class F>
bool dump(int fd, std::uint16_t type, std::uint32_t seq, F&& each) {
  // The request is a netlink header followed directly by the one-byte rtgenmsg, so nlmsg_len comes
  // to 16 + 1 = 17.
  struct {
    nlmsghdr nh;
    rtgenmsg g;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.nh.nlmsg_type = type;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = seq;
  // AF_UNSPEC asks for both IPv4 and IPv6 in a single dump.
  req.g.rtgen_family = AF_UNSPEC;
  if (::send(fd, &req, req.nh.nlmsg_len, MSG_NOSIGNAL) < 0) return false;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // A dump usually takes several reads, and the loop goes on until NLMSG_DONE. If the socket has
    // a receive timeout, its expiry shows up here as a failed recv and ends the dump with false.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto len = static_cast<unsigned>(n);
    // One read can hold many messages; NLMSG_NEXT lowers len as it steps, and NLMSG_OK stops at a
    // message that would run past the bytes received.
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
      // Answers left over from an earlier dump that gave up are still queued on this socket. If
      // dump 4 timed out, its late messages carry 4 and are skipped while dump 5 waits for its
      // own.
      if (nh->nlmsg_seq != seq) continue;
      if (nh->nlmsg_type == NLMSG_DONE) return true;
      if (nh->nlmsg_type == NLMSG_ERROR) return false;
      each(nh);
    }
  }
}

// The fixed header `T` of a message.
template <class T>
T* payload(nlmsghdr* nh) {
  // The result points into the receive buffer, so it holds only while the callback runs; whatever
  // is kept must be copied out.
  return reinterpret_cast<T*>(reinterpret_cast<char*>(nh) + NLMSG_ALIGN(sizeof(nlmsghdr)));
}

// The attributes that follow a message's fixed header `T`.
template <class T>
rtattr* first_attr(T* msg) {
  return reinterpret_cast<rtattr*>(reinterpret_cast<char*>(msg) + NLMSG_ALIGN(sizeof(T)));
}
template <class T>
int attrs_len(const nlmsghdr* nh) {
  // For a 48-byte link message this is 48 - (16 + 16) = 16 bytes of attributes. The arithmetic is
  // signed so that a message shorter than its fixed header gives a negative length, which RTA_OK
  // rejects at once.
  return static_cast<int>(nh->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(T)));
}

template <class F>
void attrs(rtattr* rta, int len, F&& each) {
  for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) each(rta);
}

std::uint32_t u32_of(rtattr* a) {
  std::uint32_t v = 0;
  // A payload that is too short yields 0. The copy avoids reading through a cast pointer.
  if (RTA_PAYLOAD(a) >= sizeof v) std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

// The socket the dumps go through, made once so that they read the namespace the monitor was
// started in.
diagnostics::Result<std::shared_ptr<Fd>> dump_socket() {
  // Fd owns the descriptor from here on, so the error return needs no cleanup.
  auto fd = std::make_shared<Fd>(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd->fd < 0) return diagnostics::Error(NetmonErrc::Socket).with_detail(std::strerror(errno));
  timeval tv{1, 0};  // a dump is local and quick; never hang on one
  ::setsockopt(fd->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Builds a snapshot from three dumps, links before addresses because an address is attached to its
// link by index. Each dump takes a fresh sequence number, and the first failure skips the rest.
// seq is the caller's counter and must go on from call to call, or old answers could pass for new
// ones.
diagnostics::Result<InterfaceState> dump_state(const Fd& fd, std::uint32_t& seq) {
  std::map<std::uint32_t, Interface> links;
  bool ok = dump(fd.fd, RTM_GETLINK, ++seq, [&](nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWLINK) return;
    auto* ifi = payload<ifinfomsg>(nh);
    Interface i;
    i.index = static_cast<std::uint32_t>(ifi->ifi_index);
    // An interface that is enabled but has no carrier, such as one with its cable pulled, has
    // IFF_UP without IFF_RUNNING and counts as down. Loopback is excused from IFF_RUNNING.
    i.up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & (IFF_RUNNING | IFF_LOOPBACK));
    i.loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
    attrs(first_attr(ifi), attrs_len<ifinfomsg>(nh), [&](rtattr* a) {
      // strnlen stops at the terminator or at the end of the payload, whichever comes first, so
      // the name need not be terminated.
      if (a->rta_type == IFLA_IFNAME) i.name.assign(static_cast<const char*>(RTA_DATA(a)), strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
    });
    // std::move is only a cast here, so i.index can still be read as the key.
    links[i.index] = std::move(i);
  });
  ok = ok && dump(fd.fd, RTM_GETADDR, ++seq, [&](nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWADDR) return;
    auto* ifa = payload<ifaddrmsg>(nh);
    std::optional<IpAddr> address, local;
    // The header has room for just 8 flag bits. IFA_FLAGS, when present, carries the full 32 and
    // replaces them.
    std::uint32_t flags = ifa->ifa_flags;
    attrs(first_attr(ifa), attrs_len<ifaddrmsg>(nh), [&](rtattr* a) {
      if (a->rta_type == IFA_ADDRESS) address = ip_from(ifa->ifa_family, RTA_DATA(a), RTA_PAYLOAD(a), ifa->ifa_index);
      if (a->rta_type == IFA_LOCAL) local = ip_from(ifa->ifa_family, RTA_DATA(a), RTA_PAYLOAD(a), ifa->ifa_index);
      if (a->rta_type == IFA_FLAGS) flags = u32_of(a);
    });
    // On a point-to-point IPv4 link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
    auto ip = ifa->ifa_family == AF_INET && local ? local : address;
    auto it = links.find(ifa->ifa_index);
    // Links and addresses are read one after the other, so an interface may appear in between; its
    // addresses are dropped, as there is no link to hold them.
    if (!ip || it == links.end()) return;
    InterfaceAddr entry{*ip, ifa->ifa_prefixlen, std::nullopt};
    if (ip->is_v6()) {
      entry.flags = Ipv6AddrFlags{(flags & IFA_F_DEPRECATED) != 0, (flags & IFA_F_TEMPORARY) != 0,
                                  (flags & IFA_F_TENTATIVE) != 0, (flags & IFA_F_DADFAILED) != 0,
                                  (flags & IFA_F_OPTIMISTIC) != 0};
    }
    it->second.addrs.push_back(entry);
  });
  InterfaceState state;
  std::optional<std::uint32_t> best_v4, best_v6;
  ok = ok && dump(fd.fd, RTM_GETROUTE, ++seq, [&](nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWROUTE) return;
    auto* rt = payload<rtmsg>(nh);
    // A destination prefix of length 0 matches everything, which makes this a default route.
    // Requiring unicast leaves out blackhole and unreachable routes, which lead nowhere.
    if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    // rtm_table is a single byte, so RTA_TABLE overrides it below when the kernel sends it. A
    // route without RTA_PRIORITY counts as priority 0, the most preferred.
    std::uint32_t table = rt->rtm_table, oif = 0, priority = 0;
    std::optional<IpAddr> gateway;
    attrs(first_attr(rt), attrs_len<rtmsg>(nh), [&](rtattr* a) {
      switch (a->rta_type) {
        case RTA_TABLE:
          table = u32_of(a);
          break;
        case RTA_OIF:
          oif = u32_of(a);
          break;
        case RTA_PRIORITY:
          priority = u32_of(a);
          break;
        case RTA_GATEWAY:
          // No scope is passed, so a link-local gateway has scope 0; its interface is found in the
          // route's if_index.
          gateway = ip_from(rt->rtm_family, RTA_DATA(a), RTA_PAYLOAD(a));
          break;
        case RTA_MULTIPATH: {
          auto* nh0 = static_cast<rtnexthop*>(RTA_DATA(a));
          // A multipath route lists its interfaces as next hops. Only the first hop is used, and
          // only when no interface is known yet.
          if (RTA_PAYLOAD(a) >= sizeof(rtnexthop) && oif == 0) oif = static_cast<std::uint32_t>(nh0->rtnh_ifindex);
          break;
        }
        default:
          break;
      }
    });
    if (table != RT_TABLE_MAIN || oif == 0) return;
    auto& best = rt->rtm_family == AF_INET ? best_v4 : best_v6;
    auto& slot = rt->rtm_family == AF_INET ? state.default_v4 : state.default_v6;
    // The lowest priority value wins, and a tie keeps the route seen first: of 600, 100 and 100,
    // the first 100 stays.
    if (best && *best <= priority) return;
    best = priority;
    slot = DefaultRoute{oif, gateway};
  });
  if (!ok) return diagnostics::Error(NetmonErrc::Dump).with_detail(std::strerror(errno));
  // The map is ordered by index, so the interface list does not depend on the order in which the
  // kernel sent the links.
  for (auto& [index, link] : links) state.interfaces.push_back(std::move(link));
  return state;
}

// Holds the latest snapshot and the socket for reading a new one. current() and subscribe() go
// straight to the watch channel and never wait for a dump.
class NetlinkMonitor final : public NetworkMonitor {
 public:
  NetlinkMonitor(InterfaceState initial, std::shared_ptr<Fd> dumps, std::uint32_t seq)
      : dumps_(std::move(dumps)), seq_(seq), sender_(runtime::watch<InterfaceState>(std::move(initial)).first) {}

  InterfaceState current() const override { return sender_.get(); }
  runtime::WatchReceiver<InterfaceState> subscribe() const override { return sender_.subscribe(); }

  // Reads the state again and stores it (watchers wake only when it changed).
  void refresh() {
    // The lock covers the whole dump, because two dumps at once on this socket would take each
    // other's answers, and also the send, so snapshots are published in the order they were read.
    std::lock_guard lock(mutex_);
    // When the dump fails, the last good snapshot stays in place.
    if (auto s = dump_state(*dumps_, seq_)) sender_.send(std::move(*s));
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<Fd> dumps_;
  std::uint32_t seq_;
  runtime::WatchSender<InterfaceState> sender_;
};

// Waits for change notices and has the monitor read the state anew after each batch. With only a
// weak pointer the loop does not keep the monitor alive; it ends at the first batch after the last
// owner has let go. The descriptor belongs to this coroutine and closes with it.
runtime::Awaitable<void> read_changes(std::weak_ptr<NetlinkMonitor> weak, boost::asio::posix::stream_descriptor events) {
  std::array<char, 16 * 1024> buf{};
  for (;;) {
    boost::system::error_code ec;
    co_await events.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                               boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted) runtime::throw_cancelled();
    // Take the whole batch of notices (an overrun, ENOBUFS, only means a dump is due anyway).
    for (;;) {
      // The notices are thrown away unread, since the dump that follows gives the whole state. One
      // too long for buf does no harm for the same reason.
      ssize_t n = ::recv(events.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno != ENOBUFS) break;
    }
    auto monitor = weak.lock();
    if (!monitor) co_return;
    // Draining first means a burst of notices costs a single dump. A notice that arrives during
    // the dump stays queued and wakes the next wait.
    monitor->refresh();
  }
}

class NetlinkMonitorFactory final : public NetworkMonitorFactory {
 public:
  runtime::Awaitable<diagnostics::Result<std::shared_ptr<NetworkMonitor>>> start(
      runtime::Executor executor, runtime::CancellationToken token) override {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) co_return diagnostics::Error(NetmonErrc::Socket).with_detail(std::strerror(errno));
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    // The subscription starts before the first dump, so a change made while that dump runs leaves
    // a notice behind and is picked up by read_changes().
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      // close() may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      co_return diagnostics::Error(NetmonErrc::Socket).with_detail(std::strerror(err));
    }
    // The descriptor now belongs to events, and the returns below close it without an explicit
    // close().
    boost::asio::posix::stream_descriptor events(executor, fd);
    auto dumps = dump_socket();
    if (!dumps) co_return std::move(dumps).error();
    std::uint32_t seq = 0;
    auto initial = dump_state(**dumps, seq);
    // Unlike a later refresh, a failed first dump fails the start, as there is no earlier snapshot
    // to fall back on.
    if (!initial) co_return std::move(initial).error();
    // seq is 3 after the three dumps above, and the monitor's next dump goes on with 4.
    auto monitor = std::make_shared<NetlinkMonitor>(std::move(*initial), std::move(*dumps), seq);
    runtime::spawn<void>(executor, read_changes(monitor, std::move(events)), token).detach();
    co_return std::shared_ptr<NetworkMonitor>(monitor);
  }
};

}  // namespace

std::shared_ptr<NetworkMonitorFactory> netlink_monitor_factory() {
  return std::make_shared<NetlinkMonitorFactory>();
}

}  // namespace pellok
