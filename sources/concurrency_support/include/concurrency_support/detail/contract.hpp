#pragma once

// A broken caller contract (a second waiter, a count that cannot be) is a bug in the caller, not
// a condition to handle: report it and stop the program.

#include <cstdio>
#include <cstdlib>

namespace concurrency_support::detail {

[[noreturn]] inline void contract_violation(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace concurrency_support::detail
