/*
 * Ties a process to its signals, its descriptor limit and its standard input. The signal handler
 * and the control loop each end by stopping the io_context they were given, so a signal or the end
 * of input makes its run() return. Both do their work only while that context runs.
 */
#include "servers/lifetime.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task.hpp"

namespace servers {

namespace asio = boost::asio;

void stop_on_signals(asio::io_context& io, std::function<void(int)> on_signal) {
  auto signals = std::make_shared<asio::signal_set>(io, SIGTERM, SIGINT);
  // The handler holds the shared pointer to the set: without it the set would be destroyed on
  // return, which cancels the wait.
  signals->async_wait([signals, &io, on_signal = std::move(on_signal)](const boost::system::error_code& ec, int n) {
    if (ec) return;
    if (on_signal) on_signal(n);
    io.stop();
  });
}

std::uint64_t raise_descriptor_limit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  // The hard limit caps the request: with 65536 wanted and a hard limit of 4096, the target is
  // 4096.
  const auto target = std::min<rlim_t>(limit.rlim_max, wanted);
  if (limit.rlim_cur < target) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

void start_control_loop(asio::io_context& io, std::function<std::string(const std::string&)> control) {
  // The stream descriptor closes what it owns, so it gets a duplicate and descriptor 0 stays open.
  auto in = std::make_shared<asio::posix::stream_descriptor>(io, ::dup(0));
  // State goes in as parameters, which are kept in the coroutine frame; captures would die with
  // the temporary lambda.
  asio::co_spawn(
      io,
      [](std::shared_ptr<asio::posix::stream_descriptor> input, asio::io_context* ctx,
         std::function<std::string(const std::string&)> fn) -> runtime::Awaitable<void> {
        asio::streambuf buf;
        boost::system::error_code ec;
        for (;;) {
          // One read may bring in several lines; the rest stays in buf for the next turns.
          co_await asio::async_read_until(*input, buf, '\n', asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          std::istream is(&buf);
          std::string line;
          std::getline(is, line);
          std::cout << fn(line) << std::endl;
        }
        ctx->stop();
      }(in, &io, std::move(control)),
      asio::detached);
}

}  // namespace servers
