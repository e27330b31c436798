# qb_component(NAME <name> [DEPS <targets>...] [TEST_DEPS <targets>...] [TEST_ARGS <args>...])
#
# One component = one static library `qb_<name>` built from every *.cpp of the calling directory
# except *_test.cpp, plus one GoogleTest binary `qb_<name>_test` built from the *_test.cpp files
# and registered with CTest. Includes are rooted at src/.
function(qb_component)
  cmake_parse_arguments(QB "" "NAME" "DEPS;TEST_DEPS;EXCLUDE;TEST_ARGS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  foreach(_ex IN LISTS QB_EXCLUDE)
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${_ex})
  endforeach()
  set(_lib qb_${QB_NAME})
  add_library(${_lib} STATIC ${_srcs})
  target_include_directories(${_lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${_lib} PUBLIC ${QB_DEPS})
  if(QB_BUILD_TESTS AND _tests)
    add_executable(${_lib}_test ${_tests})
    target_link_libraries(${_lib}_test PRIVATE ${_lib} ${QB_TEST_DEPS} GTest::gtest GTest::gmock
                                               GTest::gtest_main)
    add_test(NAME ${QB_NAME} COMMAND ${_lib}_test --gtest_brief=1 ${QB_TEST_ARGS})
    set_tests_properties(${QB_NAME} PROPERTIES TIMEOUT 600)
  endif()
endfunction()
