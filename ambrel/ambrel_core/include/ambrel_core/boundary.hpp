// The engine's side of the C boundary in one include: buffers, lifting of
// arguments, lowering of results and errors, and the result of one call.
#pragma once

#include "ambrel_core/buffer.hpp"
#include "ambrel_core/call_result.hpp"
#include "ambrel_core/lift.hpp"
#include "ambrel_core/lower.hpp"
