#pragma once
// Gives the memory a server freed back to the system. The C library keeps freed heap for reuse
// and returns only what lies at its top: after a burst (relay connections that held their queues
// full, then ended) a server would stay near its peak, the holes below memory still in use
// resident for good. soon() asks for a trim, which runs a delay later; one waits at a time, so a
// server whose connections come and go trims at most once a delay.
//
// One thread: the io_context it was made with. The delay runs on the runtime kit's current clock.
// The waiting trim holds what it needs: it may outlive this.

#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "runtime/clock.hpp"

namespace servers {

class HeapTrim {
 public:
  HeapTrim(boost::asio::io_context& io, runtime::Duration delay);
  ~HeapTrim();
  HeapTrim(const HeapTrim&) = delete;
  HeapTrim& operator=(const HeapTrim&) = delete;

  // A trim `delay` from now, unless one waits already.
  void soon();
  // Trims done so far.
  [[nodiscard]] std::uint64_t trims() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace servers
