# qb_component(NAME <name> [DEPS <targets>...] [TEST_DEPS <targets>...] [TEST_ARGS <args>...])
#
# One component = one static library `qb_<name>` built from every *.cpp of the calling directory
# except the test files, plus one GoogleTest binary `qb_<name>_test` built from the *_test.cpp
# files and registered with CTest. Includes are rooted at src/.
#
# Test support (a fixture, a peer, a harness shared by several test files) lives in files named
# test_*.cpp or *_test_support.cpp / *_test_util.cpp beside their header; they are compiled once
# into `qb_<name>_testing`, which every test binary that includes their headers links (the
# testing library of a component links those of its qb_ dependencies).
include(${CMAKE_CURRENT_LIST_DIR}/qb_pch.cmake)

function(qb_component)
  cmake_parse_arguments(QB "" "NAME" "DEPS;TEST_DEPS;EXCLUDE;TEST_ARGS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB _support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*_test_support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_test_util.cpp)
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  if(_support)
    list(REMOVE_ITEM _srcs ${_support})
  endif()
  foreach(_ex IN LISTS QB_EXCLUDE)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_ex})
  endforeach()
  set(_lib qb_${QB_NAME})
  add_library(${_lib} STATIC ${_srcs})
  target_include_directories(${_lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${_lib} PUBLIC ${QB_DEPS})
  qb_use_pch(${_lib})
  qb_unity_lib(${_lib})
  if(NOT QB_BUILD_TESTS)
    return()
  endif()

  # The testing library: this component's test support plus that of the components below it.
  set(_testing ${_lib}_testing)
  set(_dep_testing)
  foreach(_d IN LISTS QB_DEPS QB_TEST_DEPS)
    if(TARGET ${_d}_testing)
      list(APPEND _dep_testing ${_d}_testing)
    endif()
  endforeach()
  if(_support)
    add_library(${_testing} STATIC ${_support})
    target_link_libraries(${_testing} PUBLIC ${_lib} ${QB_TEST_DEPS} ${_dep_testing} GTest::gtest
                                             GTest::gmock)
    qb_use_pch(${_testing} TEST)
  else()
    add_library(${_testing} INTERFACE)
    target_link_libraries(${_testing} INTERFACE ${_lib} ${QB_TEST_DEPS} ${_dep_testing})
  endif()

  if(_tests)
    add_executable(${_lib}_test ${_tests})
    target_link_libraries(${_lib}_test PRIVATE ${_testing} ${QB_TEST_DEPS} GTest::gtest
                                               GTest::gmock GTest::gtest_main)
    qb_use_pch(${_lib}_test TEST)
    qb_unity_tests(${_lib}_test)
    add_test(NAME ${QB_NAME} COMMAND ${_lib}_test --gtest_brief=1 ${QB_TEST_ARGS})
    set_tests_properties(${QB_NAME} PROPERTIES TIMEOUT 600)
  endif()
endfunction()
