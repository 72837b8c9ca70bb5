// The largest request head a server answers when the head arrives in pieces: each piece its own
// TLS record, written after a short pause, so that each reaches the server's reads apart. A
// server that checks the size only before each read answers heads up to its limit plus one read.
// The size is found by halving between a head that is answered and one that is not.

#include <chrono>
#include <cstdint>
#include <string>

#include "pellok_base/key.hpp"
#include "runtime/time.hpp"
#include "scenarios.hpp"
#include "tls_client.hpp"

namespace bench_server_bounds {

namespace {

using namespace std::chrono_literals;
using runtime::Awaitable;

// The head of a GET of `target` that is exactly `size` bytes long, blank line included.
std::string head_of(const std::string& target, std::size_t size) {
  const std::string start = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
  const std::string end = "\r\n\r\n";
  const std::size_t fixed = start.size() + end.size();
  return start + std::string(size > fixed ? size - fixed : 0, 'a') + end;
}

// The status of the answer to a head of `size` bytes sent in pieces of `piece`; 0 for none.
Awaitable<int> answer_to(const Setup& setup, std::uint16_t port, const std::string& target, std::size_t size,
                         std::size_t piece) {
  auto stream = co_await tls_connect(setup, port);
  if (!stream) co_return 0;
  const auto head = head_of(target, size);
  for (std::size_t at = 0; at < head.size(); at += piece) {
    if (!co_await write_text(*stream, head.substr(at, piece))) break;
    co_await runtime::sleep(1ms);
  }
  co_return co_await read_status(*stream, 5s);
}

struct Largest {
  std::size_t answered = 0;  // the largest head answered as `expected`
  std::size_t refused = 0;   // the smallest that was not
  int refused_status = 0;    // what came for that one (0: closed without an answer)
};

Awaitable<Largest> largest(const Setup& setup, std::uint16_t port, const std::string& target, int expected,
                           std::size_t piece) {
  Largest out;
  std::size_t lo = 256;
  std::size_t hi = 256 * 1024;
  if (co_await answer_to(setup, port, target, lo, piece) != expected) co_return out;
  const int at_hi = co_await answer_to(setup, port, target, hi, piece);
  if (at_hi == expected) {
    out.answered = hi;
    co_return out;
  }
  out.refused_status = at_hi;
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int status = co_await answer_to(setup, port, target, mid, piece);
    if (status == expected) {
      lo = mid;
    } else {
      hi = mid;
      out.refused_status = status;
    }
  }
  out.answered = lo;
  out.refused = hi;
  co_return out;
}

void search(const Setup& setup, const std::string& who, std::uint16_t port, const std::string& target,
            int expected) {
  boost::asio::io_context io;
  for (std::size_t piece : {std::size_t{4096}, std::size_t{500}}) {
    Largest found;
    run(io, [&]() -> Awaitable<void> { found = co_await largest(setup, port, target, expected, piece); }());
    const std::string what = who + " largest head answered, " + std::to_string(piece) + "-byte pieces";
    figure(what, static_cast<double>(found.answered), "bytes", 0);
    if (found.refused > 0) {
      outcome(who + " answer to a head of " + std::to_string(found.refused) + " bytes, " +
                  std::to_string(piece) + "-byte pieces",
              found.refused_status == 0 ? "closed without an answer" : std::to_string(found.refused_status));
    }
  }
}

}  // namespace

void heads(const Setup& setup) {
  {
    auto relay = start_relay(setup, "heads-relay");
    search(setup, "heads relay", relay.port, "/ping", 200);
    figure("heads relay log lines", static_cast<double>(relay.process->log_lines()), "lines", 0);
  }
  {
    auto discovery = start_discovery(setup, "heads-discovery", false);
    // A key nobody published: the answer is 404.
    search(setup, "heads discovery relay", discovery.port,
           "/beacon/" + pellok_base::SecretKey::generate().public_key().to_z32(), 404);
  }
}

}  // namespace bench_server_bounds
