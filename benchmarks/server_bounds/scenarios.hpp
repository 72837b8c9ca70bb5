#pragma once
// The attacks of bench_server_bounds, one file each. Each starts the servers it needs, prints its
// figures and stops them; each wait is bounded.

#include "setup.hpp"

namespace bench_server_bounds {

// Address discovery on the relay's UDP port: connections opened and closed in rounds, then many
// held at once; the relay's memory through it and once the work stops.
void qad(const Setup& setup);
// Signed records published to the discovery relay: many updates of a few keys, then new keys
// as fast as one client stores them; memory and disk.
void records(const Setup& setup);
// Requests to the discovery relay that announce an endless body and send zeros.
void bodies(const Setup& setup);
// The largest request head each server answers, sent in small pieces.
void heads(const Setup& setup);
// One address holding as many authenticated relay connections as it can, and a client from
// another address trying to get in.
void per_address(const Setup& setup);
// A flood of connections that never complete a relay connection, and the relay's log meanwhile.
void flood(const Setup& setup);
// One address's relay connections, one sending to others that never read: the relay's memory.
void receivers(const Setup& setup);
// Relay connections from several addresses, each sent a burst that it reads, then left idle: the
// relay's memory per connection, fresh and after the burst.
void idle_after_burst(const Setup& setup);
// The discovery relay's store on a small disk that its records fill: what each record then costs.
void small_disk(const Setup& setup);
// The discovery relay writing its file anew at 100,000 keys: how long updates and look-ups wait.
void compaction(const Setup& setup);
// Idle connections to the discovery relay from one address, TLS ones and then plain TCP ones,
// and GETs from another address meanwhile.
void idle(const Setup& setup);

}  // namespace bench_server_bounds
