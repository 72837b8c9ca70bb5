/*
 * Closing a channel wakes everyone waiting on it, once; freeing a slot notifies a single sender.
 */
#include "runtime/channel.hpp"

namespace runtime::detail {

void ChannelCore::close_locked() {
  if (closed) return;
  closed = true;
  send_waiters.notify_all();
  recv_waiters.notify_all();
  close_waiters.notify_all();
}

void ChannelCore::release_slot_locked() {
  --used;
  send_waiters.notify_one();
}

}  // namespace runtime::detail
