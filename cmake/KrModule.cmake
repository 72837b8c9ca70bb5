# Helpers shared by every module.
#
#   kr_module(NAME [SHARED] [DEPS target...] [PRIVATE_DEPS target...])
#     A library from src/*.cpp with public headers in include/: static, or shared with
#     SHARED. A module without sources becomes an INTERFACE library. DEPS name the
#     targets of other modules and those of cmake/Dependencies.cmake.
#   kr_module_tests(NAME [DEPS target...] [SOURCES file...] [CASE_PROCESSES suite...])
#     The module's test executable <NAME>_tests from tests/*.cpp, registered with CTest a test
#     suite a test (cmake/KrTestSuites.cmake); the suites in CASE_PROCESSES run a process per case.
#   kr_fuzz_target(NAME ENTRY file.cpp DEPS ... CORPUS dir)
#     A libFuzzer target (when KR_FUZZ) and, always, a test that replays the corpus.
#   kr_precompile(TARGET)
#     The target's C++ sources load a header of cmake/pch/ compiled once for the build (the Debug
#     build only; kr_share_precompiled_headers says which); kr_module and kr_module_tests call it.
#   kr_fixture_program(NAME SOURCES file... DEPS target...)
#     A fixture server of the tests and benchmarks (tests/fixtures; without KR_TESTS compiled only
#     when a benchmark starts it), built where fixture_process finds it; a test or benchmark
#     program that starts it names it in add_dependencies.

set(KR_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wunused -Woverloaded-virtual -Wimplicit-fallthrough)

add_library(kr_options INTERFACE)
target_compile_options(kr_options INTERFACE ${KR_WARNINGS})
if(KR_WERROR)
  target_compile_options(kr_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A false positive of g++ 12 inside Asio's coroutine code: docs/compiler-notes.md,
  # "-Wmaybe-uninitialized on a coroutine's result in the completion handler".
  target_compile_options(kr_options INTERFACE -Wno-maybe-uninitialized)
  # g++ collects its own heap from 128 MB on, again each time it doubles; our heavier units reach
  # a few hundred MB and spent about a twentieth of their compile time collecting it. From 512 MB
  # on, most never collect: the same objects, byte for byte, at about 200 MB more memory a unit.
  target_compile_options(kr_options INTERFACE --param=ggc-min-heapsize=524288)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # A false positive of g++ 12 on coroutine frames at -O2, the RelWithDebInfo build's level (a
  # developer's build for profiling): docs/compiler-notes.md, "-Wmismatched-new-delete on a
  # coroutine frame at -O2". The other configurations keep the warning.
  target_compile_options(kr_options INTERFACE $<$<CONFIG:RelWithDebInfo>:-Wno-mismatched-new-delete>)
endif()
# Asio's timers come with Boost.DateTime's clock types unless told otherwise; nothing here uses
# them (our timers run on std::chrono), and every unit that includes Asio parsed them.
target_compile_definitions(kr_options INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_CONCEPTS
                                                BOOST_ASIO_DISABLE_BOOST_DATE_TIME)
# In the Debug build Asio's non-template code (scheduler, reactor, socket operations) is compiled
# once, in kr_asio, which every target with these options links; header-only, each unit that
# includes Asio compiled and instrumented it again. The other configurations stay header-only:
# there the optimiser inlines that code into the hot paths (compiled apart, a plain Asio channel
# on one thread carried about a fifth fewer messages a second), and their units gain less.
target_compile_definitions(kr_options INTERFACE $<$<CONFIG:Debug>:BOOST_ASIO_SEPARATE_COMPILATION>)
add_library(kr_asio STATIC "${CMAKE_CURRENT_LIST_DIR}/asio_runtime.cpp")
target_link_libraries(kr_asio PRIVATE kr_options Threads::Threads)
target_link_libraries(kr_options INTERFACE $<$<CONFIG:Debug>:kr_asio>)
# A section per function and per object, outside Debug builds: a shared library can then leave
# out what none of its exports reaches (the engine's link does).
target_compile_options(kr_options INTERFACE $<$<NOT:$<CONFIG:Debug>>:-ffunction-sections -fdata-sections>)
# lld links the Debug build's large programs and the engine's library in about a third of the CPU
# of the default linker (the sanitized engine library: 13 s against 35 s); the other
# configurations keep their linker.
find_program(KR_LLD ld.lld)
if(KR_LLD)
  target_link_options(kr_options INTERFACE $<$<CONFIG:Debug>:-fuse-ld=lld>)
endif()
# The Debug build's programs (the tests, which ctest starts once per test, and the program they
# start) are linked position-dependent: a sanitized test program's million relative relocations
# took about a third of each start's CPU. Shipped configurations keep position-independent
# programs.
target_link_options(kr_options INTERFACE
                    $<$<AND:$<CONFIG:Debug>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>>:-no-pie>)
# g++'s undefined-behaviour group leaves out a float converted to an integer it does not fit
# (a date far in the future, say), so that check is named on its own.
if(KR_SANITIZE)
  target_compile_options(kr_options INTERFACE -fsanitize=address,undefined,float-cast-overflow
                                              -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined,float-cast-overflow)
  target_link_options(kr_options INTERFACE -fsanitize=address,undefined,float-cast-overflow)
endif()

# Every unit of a module parses the same standard and kit headers before its own code: in the
# Debug build about 1.5 CPU-s of a test unit and 1 to 1.5 of a library unit before the first line
# of its own. There the build compiles them once into a header (about 6 CPU-s) that each source
# loads instead (about 0.4 CPU-s). The compiler cache takes the compiled header and the units that
# load it only with the sloppiness set in CMakeLists.txt's launcher.
# The optimised builds parse each unit on its own includes, as they always did: with the standard
# headers first in every unit g++ 12 inlines in another order, and its false -Warray-bounds on
# short strings stopped seven units of the Release build; rewriting those moved it to others.
option(KR_PCH "In the Debug build, compile the headers every unit reads once (cmake/pch)" ON)
set(KR_PCH_DIR "${CMAKE_CURRENT_LIST_DIR}/pch")
# CMake opens the header it generates around ours with `#pragma GCC system_header`, which would
# make the kit's headers included from it system headers: their warnings would go unreported in
# every unit that loads it. Without it those headers warn as they do when a source includes them.
set(CMAKE_PCH_PROLOGUE "")
function(kr_precompile target)
  get_property(multi_config GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(NOT KR_PCH OR multi_config OR NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    return()
  endif()
  # Which compiled header the target loads is settled once every module is known
  # (kr_share_precompiled_headers): it depends on what the target links.
  set_property(GLOBAL APPEND PROPERTY KR_PCH_TARGETS ${target})
endfunction()

# The compile options TARGET takes from the libraries it links, directly or not, besides
# kr_options' own.
function(kr_dependency_compile_options target out)
  set(queue ${target})
  set(seen kr_options)
  set(options "")
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL target)
      get_target_property(links ${current} LINK_LIBRARIES)
    else()
      get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
      get_target_property(more ${current} INTERFACE_COMPILE_OPTIONS)
      if(more)
        list(APPEND options ${more})
      endif()
    endif()
    # A dependency a library links privately ($<LINK_ONLY:...>) gives its dependents nothing to
    # compile with. Other entries can be wrapped in generator expressions ($<$<CONFIG:...>:...>):
    # every name in them that is a target is followed.
    string(REGEX REPLACE "\\$<LINK_ONLY:[^>]*>" "" links "${links}")
    string(REGEX MATCHALL "[A-Za-z0-9_]+(::[A-Za-z0-9_]+)?" names "${links}")
    foreach(name IN LISTS names)
      if(TARGET ${name})
        list(APPEND queue ${name})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES options)
  set(${out} ${options} PARENT_SCOPE)
endfunction()

# The compiled headers are shared: the compiler loads one made with the same code-generation
# options (position-independent or not, the symbols' default visibility) and with no macro the
# unit lacks or defines that the headers test. So two small targets make them with only what every
# module has (kr_options', and for the tests the test framework's definitions): kr_pch_library
# for the libraries, compiled position-independent as they are, and kr_pch_tests,
# position-independent executable code like the test programs. A target whose dependencies add
# other options makes a header of its own if it has four sources or more: test programs that use
# Qt (Qt asks its users for position-independent code), libsecret's users (its -pthread defines
# _REENTRANT, which the standard headers test). So do the engine's internals, which hide their
# symbols by default: the header's declarations would carry that.
function(kr_share_precompiled_headers)
  get_property(targets GLOBAL PROPERTY KR_PCH_TARGETS)
  if(NOT targets)
    return()
  endif()
  # Each maker compiles one empty source (CMake wants a target to have one).
  set(maker_source "${PROJECT_BINARY_DIR}/kr_pch/kr_pch_maker.cpp")
  file(CONFIGURE OUTPUT "${maker_source}" CONTENT "// The compiled headers' maker: nothing of its own.\n")
  add_library(kr_pch_library OBJECT "${maker_source}")
  set_target_properties(kr_pch_library PROPERTIES KR_PCH_HEADER kr_pch.hpp)
  set(makers kr_pch_library)
  # The test framework is there when the tests are built.
  if(TARGET GTest::gtest)
    add_library(kr_pch_tests OBJECT "${maker_source}")
    set_target_properties(kr_pch_tests PROPERTIES KR_PCH_HEADER kr_pch_tests.hpp POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(kr_pch_tests PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    target_link_libraries(kr_pch_tests PRIVATE GTest::gtest)
    list(APPEND makers kr_pch_tests)
  endif()
  foreach(maker IN LISTS makers)
    # The kit's headers are found where the runtime finds them; linking the runtime instead would
    # bring its dependencies' definitions and make the runtime's own targets depend on themselves.
    target_include_directories(${maker} PRIVATE "${KR_PCH_DIR}" $<TARGET_PROPERTY:runtime,INCLUDE_DIRECTORIES>)
    target_link_libraries(${maker} PRIVATE kr_options)
    get_target_property(header ${maker} KR_PCH_HEADER)
    target_precompile_headers(${maker} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<${header}>>")
    kr_dependency_compile_options(${maker} maker_options_${maker})
  endforeach()
  foreach(target IN LISTS targets)
    target_include_directories(${target} PRIVATE "${KR_PCH_DIR}")
    get_target_property(type ${target} TYPE)
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    kr_dependency_compile_options(${target} options)
    if(type STREQUAL "EXECUTABLE")
      set(maker kr_pch_tests)
      if(NOT TARGET kr_pch_tests)
        continue()
      endif()
    else()
      set(maker kr_pch_library)
      # A library's code is position-independent already.
      list(REMOVE_ITEM options "-fPIC")
    endif()
    if(options AND maker_options_${maker})
      list(REMOVE_ITEM options ${maker_options_${maker}})
    endif()
    # Named in angle brackets, so that the header CMake generates reads the same in every
    # checkout and the compiler cache can share it and every object that loads it.
    # CMake adds -Winvalid-pch: under -Werror a header the compiler refuses fails the build
    # instead of quietly costing every unit its parse again.
    if(visibility STREQUAL "hidden" OR options)
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.cpp$")
      list(LENGTH sources count)
      # Below four sources a header of the target's own costs more to make than its units save.
      if(count GREATER_EQUAL 4)
        # The same header as its maker's, compiled with the target's own options.
        get_target_property(header ${maker} KR_PCH_HEADER)
        target_precompile_headers(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:<${header}>>")
      endif()
    else()
      target_precompile_headers(${target} REUSE_FROM ${maker})
    endif()
  endforeach()
endfunction()

function(kr_add_modules)
  set(skip build cmake scripts benchmarks docs .ci .git .cache)
  file(GLOB roots LIST_DIRECTORIES true "${PROJECT_SOURCE_DIR}/*")
  list(SORT roots)
  foreach(root IN LISTS roots)
    get_filename_component(root_name "${root}" NAME)
    if(NOT IS_DIRECTORY "${root}" OR root_name IN_LIST skip OR root_name MATCHES "^build")
      continue()
    endif()
    if(EXISTS "${root}/CMakeLists.txt")
      add_subdirectory(${root})
      continue()
    endif()
    file(GLOB children LIST_DIRECTORIES true "${root}/*")
    list(SORT children)
    foreach(child IN LISTS children)
      if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
        add_subdirectory(${child})
      endif()
    endforeach()
  endforeach()
  kr_share_precompiled_headers()
endfunction()

function(kr_module name)
  cmake_parse_arguments(M "SHARED" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp"
       "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  if(M_SHARED AND NOT sources)
    message(FATAL_ERROR "kr_module(${name} SHARED): a shared library needs sources in src/")
  endif()
  if(sources)
    if(M_SHARED)
      add_library(${name} SHARED ${sources})
    else()
      add_library(${name} STATIC ${sources})
    endif()
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                       PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    # kr_options is public: dependents need the same sanitizers and definitions.
    target_link_libraries(${name} PUBLIC kr_options ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    kr_precompile(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${name} INTERFACE kr_options ${M_DEPS})
  endif()
endfunction()

# kr_test_path(target NAME value) makes `NAME` a string (a `const char[]`) holding `value`
# (generator expressions allowed) for the sources of that target that include "kr_test_paths.h".
# The header only declares the names; the paths of the checkout are defined in a generated source
# of the target. So the sources that include the header read the same in every checkout, and
# every object but that small one is shared between checkouts through the compiler cache.
function(kr_test_path target name value)
  get_target_property(known ${target} KR_TEST_PATHS)
  if(NOT known)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_paths")
    file(GENERATE OUTPUT "${dir}/kr_test_paths.h" CONTENT
"// Generated by the build: the files of its checkout this program finds. The paths are defined
// in kr_test_paths.cpp beside this header.
#pragma once
extern const char $<JOIN:$<TARGET_PROPERTY:${target},KR_TEST_PATH_NAMES>,[]$<SEMICOLON>\nextern const char >[]$<SEMICOLON>
")
    file(GENERATE OUTPUT "${dir}/kr_test_paths.cpp" CONTENT
"// Generated by the build: where this program finds the files of its checkout.
extern const char $<TARGET_GENEX_EVAL:${target},$<JOIN:$<TARGET_PROPERTY:${target},KR_TEST_PATHS>,$<SEMICOLON>\nextern const char >>$<SEMICOLON>
")
    target_sources(${target} PRIVATE "${dir}/kr_test_paths.cpp")
    # A few string constants: loading the compiled header would cost it more than it has.
    set_source_files_properties("${dir}/kr_test_paths.cpp" TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    target_include_directories(${target} PRIVATE "${dir}")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY KR_TEST_PATHS "${name}[] = \"${value}\"")
  set_property(TARGET ${target} APPEND PROPERTY KR_TEST_PATH_NAMES "${name}")
endfunction()

function(kr_module_tests name)
  if(NOT KR_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "DEPS;SOURCES;CASE_PROCESSES" ${ARGN})
  if(NOT T_SOURCES)
    file(GLOB_RECURSE T_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  endif()
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name}_tests ${T_SOURCES})
  target_link_libraries(${name}_tests PRIVATE ${name} ${T_DEPS} kr_options GTest::gmock_main)
  kr_precompile(${name}_tests)
  kr_test_path(${name}_tests KR_TEST_DATA_DIR "${PROJECT_SOURCE_DIR}/tests/data")
  kr_test_path(${name}_tests KR_MODULE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  kr_discover_test_suites(${name}_tests ENVIRONMENT "QT_QPA_PLATFORM=offscreen" CASE_PROCESSES ${T_CASE_PROCESSES})
endfunction()

if(KR_TESTS)
  # The replay programs' main, compiled once for all of them.
  add_library(kr_fuzz_replay_main OBJECT "${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp")
  target_link_libraries(kr_fuzz_replay_main PRIVATE kr_options)
endif()

function(kr_fuzz_target name)
  cmake_parse_arguments(F "" "ENTRY;CORPUS" "DEPS" ${ARGN})
  if(KR_FUZZ)
    add_executable(fuzz_${name} ${F_ENTRY})
    target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS} kr_options)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  endif()
  if(KR_TESTS)
    # The same entry point, fed every file of the seed corpus.
    add_executable(fuzz_replay_${name} ${F_ENTRY})
    target_link_libraries(fuzz_replay_${name} PRIVATE kr_fuzz_replay_main ${F_DEPS} kr_options)
    add_test(NAME fuzz_replay.${name} COMMAND fuzz_replay_${name} "${F_CORPUS}")
  endif()
endfunction()

set(KR_FIXTURE_DIR "${PROJECT_BINARY_DIR}/fixture_programs")
function(kr_fixture_program name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  target_link_libraries(${name} PRIVATE ${P_DEPS} kr_options)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${KR_FIXTURE_DIR}")
endfunction()
