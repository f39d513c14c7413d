# project_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest executable per area; every test case becomes its own CTest
# entry, so `ctest -j` spreads them over all cores. Discovery runs just before
# the tests, not at build time, so building stays cheap.
function(project_test name)
  if(NOT VARDEKO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(PT "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${PT_SOURCES})
  target_link_libraries(${name} PRIVATE ${PT_LIBS} testing_support GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120)
endfunction()
