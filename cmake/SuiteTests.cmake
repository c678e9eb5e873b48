# One test of CTest per GoogleTest suite of a test executable, listed when CTest runs
# (as gtest_discover_tests lists one per test). Under the sanitizers a test process
# spends about a second starting and checking for leaks at its end, more than most
# tests take: one process per suite instead of one per test saves most of that.
#
# qm_add_suite_tests(TARGET [ENVIRONMENT var=value...])
function(qm_add_suite_tests target)
  cmake_parse_arguments(arg "" "" "ENVIRONMENT" ${ARGN})
  set(script [=[
execute_process(COMMAND "$<TARGET_FILE:@target@>" --gtest_list_tests
  OUTPUT_VARIABLE listing ERROR_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  # A failing test of its own, so the run shows why instead of running nothing.
  add_test(@target@_not_listed "$<TARGET_FILE:@target@>" --gtest_list_tests)
  return()
endif()
# A suite's line is its name and a dot at the start of a line ("Suite." or
# "Prefix/Suite."); the tests under it are indented.
string(REGEX MATCHALL "(^|\n)[^ \n#][^ \n]*\\." suites "${listing}")
foreach(suite IN LISTS suites)
  string(STRIP "${suite}" suite)
  string(REGEX REPLACE "\\.$" "" suite "${suite}")
  add_test("${suite}" "$<TARGET_FILE:@target@>" "--gtest_filter=${suite}.*")
  set_tests_properties("${suite}" PROPERTIES ENVIRONMENT "@arg_ENVIRONMENT@")
endforeach()
]=])
  string(CONFIGURE "${script}" script @ONLY)
  set(list_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  file(GENERATE OUTPUT "${list_script}" CONTENT "${script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${list_script}")
endfunction()
