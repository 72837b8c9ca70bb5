/*
 * Returns once a stream's delivered count has stood still for `limit`, checking it at intervals; a
 * stream without such a count gets one plain wait of `limit`.
 */
#include "servers/stalled_write.hpp"

#include <algorithm>

#include "runtime/time.hpp"

namespace servers {

runtime::Awaitable<void> until_stalled(const pellok_http::ByteStream& stream, runtime::Duration limit) {
  auto& clock = runtime::current_clock();
  auto taken = stream.delivered();
  if (!taken) {
    co_await runtime::sleep(limit);
    co_return;
  }
  // At least one tick, so a tiny limit cannot make the sleeps zero.
  const runtime::Duration look = std::max<runtime::Duration>(limit / kLooksPerLimit, runtime::Duration(1));
  auto last = clock.now();
  for (;;) {
    const auto now = clock.now();
    if (now - last >= limit) co_return;
    co_await runtime::sleep(std::min(look, last + limit - now));
    if (const auto now_taken = stream.delivered(); now_taken != taken) {
      taken = now_taken;
      last = clock.now();
    }
  }
}

}  // namespace servers
