// The headers nearly every unit of a module reads. The Debug build parses them once and each
// source loads the compiled header (cmake/KrModule.cmake, kr_share_precompiled_headers); the
// optimised builds do not use it. A source still includes what it uses: the Release build, or
// one with -DKR_PCH=OFF, compiles each source on its own includes.
//
// Only standard and kit headers belong here, never a module's own: the compiled header is rebuilt
// whenever one of these changes, and every unit that loads it with it.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The kit's result type and tasks, where the target can see them.
#if __has_include(<diagnostics/result.hpp>)
#include <diagnostics/result.hpp>
#endif
#if __has_include(<runtime/task.hpp>)
#include <runtime/task.hpp>
#endif
