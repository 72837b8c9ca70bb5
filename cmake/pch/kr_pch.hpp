// The headers nearly every unit of a module reads, parsed once per target and loaded from the
// compiled header by each of its sources (cmake/KrModule.cmake, kr_precompile). A source still
// includes what it uses: a build with -DKR_PCH=OFF compiles each source on its own includes.
//
// Only standard and kit headers belong here, never a module's own: the compiled header is rebuilt
// whenever one of these changes, and every unit of the target with it.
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
