/*
 * Turns Unix signals into something a coroutine can await. Signals are blocked first so that their
 * normal delivery does not happen, and wait_for_signal then reads them from a signalfd. Block them
 * before starting other threads: new threads inherit the mask, and a thread without it would still
 * take the signal directly.
 */
#include "runtime/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {
namespace {

template <class Signals>
sigset_t set_of(const Signals& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

}  // namespace

void block_signals(std::initializer_list<int> signals) {
  const sigset_t set = set_of(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Awaitable<int> wait_for_signal(std::vector<int> signals) {
  const sigset_t set = set_of(signals);
  const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  asio::posix::stream_descriptor descriptor(co_await asio::this_coro::executor, fd);  // owns fd
  for (;;) {
    signalfd_siginfo info{};
    // Reads before waiting, so a signal already pending is returned at once. EAGAIN and EINTR both
    // lead to the wait below, after which the read is tried again.
    const auto n = ::read(descriptor.native_handle(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) co_return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "signalfd read");
    }
    co_await descriptor.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
}

}  // namespace runtime
