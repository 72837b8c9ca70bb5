// The engine's side of the C boundary in one include: buffers, lifting of
// arguments, lowering of results and errors, and the result of one call.
#pragma once

#include "buffer.hpp"
#include "call_result.hpp"
#include "lift.hpp"
#include "lower.hpp"
