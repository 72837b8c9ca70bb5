#pragma once

#include <cstdlib>

// Fuzz entries stop the run at the first broken invariant.
#define FUZZ_CHECK(cond)       \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)
