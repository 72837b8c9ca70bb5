#pragma once
// When a write to a client has stalled: the client has taken none of what the relay sent it for a
// limit. A write is not bounded as a whole: a client behind a slow link, or one that reads a few
// KiB a second, takes a batch of 128 KiB in minutes, and must keep its connection for as long as
// it reads. What it took is the stream's delivered() count (over TCP, the bytes it acknowledged),
// looked at a few times a limit; the limit is counted from the last look that found it grown.
// Over a stream that cannot tell, the write as a whole has the limit.
//
// Runs on the caller's executor; the limit runs on the runtime kit's current clock. Cancelling it
// (the write ended first) takes nothing.

#include "pellok_http/byte_stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace servers {

// How many times a limit the progress is looked at: a client that took its last byte just after
// a look is ended at most a sixth of the limit late.
inline constexpr int kLooksPerLimit = 6;

// Ends once `stream`, under a write, has taken nothing for `limit` (from the call on).
runtime::Awaitable<void> until_stalled(const pellok_http::ByteStream& stream, runtime::Duration limit);

}  // namespace servers
