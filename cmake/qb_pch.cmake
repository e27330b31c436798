# Build speed: the heavy third-party headers (the standard library, Asio, Beast's message types,
# nlohmann/json, fmt, spdlog, toml++ and, for the tests, GoogleTest) are parsed once into a
# precompiled header that every component and test binary reuses, and each test binary is
# compiled as a few unity batches instead of one translation unit per file.
#
#   QB_PCH          reuse two shared precompiled headers (on by default with GCC; clang, used by
#                   the fuzz preset, refuses a header built with other macro definitions)
#   QB_UNITY_TESTS  compile the test binaries in unity batches of QB_UNITY_BATCH files
#   QB_UNITY_LIBS   compile the component libraries in unity batches of QB_UNITY_LIB_BATCH files
#                   (file-local names of one component's sources are therefore kept distinct)
#
# A precompiled header is valid only for translation units compiled with the same options and
# macro definitions. Every target that reuses one therefore also takes qb_pch_deps, the usage
# requirements of all third-party libraries that the header was built with.

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT QB_FUZZ)
  set(_qb_pch_default ON)
else()
  set(_qb_pch_default OFF)
endif()
option(QB_PCH "Reuse shared precompiled headers of the third-party libraries" ${_qb_pch_default})
option(QB_UNITY_TESTS "Compile the test binaries in unity batches" ON)
set(QB_UNITY_BATCH 16 CACHE STRING "Test files per unity batch")
option(QB_UNITY_LIBS "Compile the component libraries in unity batches" ON)
set(QB_UNITY_LIB_BATCH 8 CACHE STRING "Library sources per unity batch")

add_library(qb_pch_deps INTERFACE)
target_link_libraries(qb_pch_deps INTERFACE
  Boost::headers Boost::url OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json
  tomlplusplus::tomlplusplus fmt::fmt spdlog::spdlog date::date Threads::Threads)

set(QB_PCH_HEADERS
  <algorithm> <array> <atomic> <charconv> <chrono> <cmath> <condition_variable> <cstddef>
  <cstdint> <cstdio> <cstdlib> <cstring> <deque> <exception> <filesystem> <fstream> <functional>
  <future> <limits> <map> <memory> <mutex> <optional> <random> <set> <shared_mutex> <span>
  <sstream> <string> <string_view> <system_error> <thread> <type_traits> <unordered_map>
  <unordered_set> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/executor_work_guard.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/concurrent_channel.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/address.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/local/stream_protocol.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>
  <boost/beast/core/flat_buffer.hpp> <boost/beast/http/message.hpp>
  <boost/beast/http/string_body.hpp>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/logger.h> <spdlog/spdlog.h> <toml++/toml.h>)

if(QB_PCH)
  # The headers compiled once; the targets below exist only to own them.
  set(_qb_pch_stub ${CMAKE_CURRENT_LIST_DIR}/pch_stub.cpp)
  add_library(qb_pch OBJECT ${_qb_pch_stub})
  target_link_libraries(qb_pch PRIVATE qb_pch_deps)
  target_precompile_headers(qb_pch PRIVATE ${QB_PCH_HEADERS})
  if(QB_BUILD_TESTS)
    add_library(qb_pch_test OBJECT ${_qb_pch_stub})
    target_link_libraries(qb_pch_test PRIVATE qb_pch_deps GTest::gtest GTest::gmock)
    # GoogleMock stays out: no test uses it, and every header here costs each test unit the
    # template instantiations it leaves pending at the end of the unit.
    target_precompile_headers(qb_pch_test PRIVATE ${QB_PCH_HEADERS} <gtest/gtest.h>)
  endif()
endif()

# qb_use_pch(<target> [TEST]): compile <target> with the shared precompiled header (the tests'
# one with TEST).
function(qb_use_pch target)
  cmake_parse_arguments(QB "TEST" "" "" ${ARGN})
  if(NOT QB_PCH)
    return()
  endif()
  target_link_libraries(${target} PRIVATE qb_pch_deps)
  if(QB_TEST)
    target_precompile_headers(${target} REUSE_FROM qb_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM qb_pch)
  endif()
endfunction()

# qb_unity_tests(<target>): compile a test binary in unity batches.
function(qb_unity_tests target)
  if(QB_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${QB_UNITY_BATCH})
  endif()
endfunction()

# qb_unity_lib(<target>): compile a component library in unity batches. GCC takes a batch's
# sources for headers and would warn about every coroutine frame that holds a file-local type.
function(qb_unity_lib target)
  if(QB_UNITY_LIBS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${QB_UNITY_LIB_BATCH})
    target_compile_options(${target} PRIVATE
                           $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()
