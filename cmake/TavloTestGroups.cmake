# Run by ctest before the tests (a test directory's include file, written by
# tavlo_add_test): lists a test program's cases and registers them in groups,
# each group the next few cases of one suite run by one process. A sanitized
# test process costs about half a second of processor time to start and end
# (the sanitizer's globals, the leak check, the libraries' pages) before its
# case does anything, on the order of what a short case costs itself.
#
# Set by the include file: TEST_CMAKE (cmake itself), TEST_EXECUTABLE,
# TEST_FILTER, TEST_GROUP_SIZE, TEST_TIMEOUT (seconds a case may take),
# TEST_WORKING_DIR, TEST_PROPERTIES (more property-value pairs, each one an
# argument already quoted), TEST_ENVIRONMENT and CTEST_FILE, which this
# writes.

# A function, so that each program's listing starts from no variables of
# another's: a directory's programs are listed one after another in one scope.
function(tavlo_write_test_groups)
  # Listed in the environment its cases run in: a program whose main makes its
  # application first needs the offscreen platform where ctest has no display.
  execute_process(
    COMMAND "${TEST_CMAKE}" -E env ${TEST_ENVIRONMENT}
            "${TEST_EXECUTABLE}" --gtest_list_tests "--gtest_filter=${TEST_FILTER}"
    WORKING_DIRECTORY "${TEST_WORKING_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listingErrors
    RESULT_VARIABLE listed)

  # The listing: a suite's name at the start of a line ("Suite." or
  # "Prefix/Suite/0.", perhaps followed by "  # TypeParam = ..."), then its
  # cases indented by two spaces ("  Case" or "  Case/0  # GetParam() = ...").
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^  ([^ #]+)")
      if(NOT suite STREQUAL "")
        list(APPEND "cases_${suite}" "${name_${suite}}.${CMAKE_MATCH_1}")
      endif()
    elseif(line MATCHES "^([^ #]+)\\.")
      set(suiteName "${CMAKE_MATCH_1}")
      string(MAKE_C_IDENTIFIER "${suiteName}" suite)
      if(NOT DEFINED "name_${suite}")
        set("name_${suite}" "${suiteName}")
        list(APPEND suites "${suite}")
      endif()
    endif()
  endforeach()

  if(NOT listed EQUAL 0 OR suites STREQUAL "")
    # A program that cannot list its cases, or lists none, is one test that
    # fails, saying why; the next run lists it again.
    file(WRITE "${CTEST_FILE}"
      "add_test([==[${TEST_EXECUTABLE}_NOT_LISTED]==] \"${TEST_CMAKE}\" -E false)\n"
      "message(WARNING [==[${TEST_EXECUTABLE} --gtest_list_tests failed (${listed}): ${listingErrors}]==])\n"
      "file(REMOVE [==[${CTEST_FILE}]==])\n")
    return()
  endif()

  set(out "")
  foreach(suite IN LISTS suites)
    set(cases ${cases_${suite}})
    list(LENGTH cases count)
    if(count EQUAL 0)
      continue()
    endif()
    math(EXPR groups "(${count} + ${TEST_GROUP_SIZE} - 1) / ${TEST_GROUP_SIZE}")
    set(first 0)
    foreach(group RANGE 1 ${groups})
      list(SUBLIST cases ${first} ${TEST_GROUP_SIZE} members)
      math(EXPR first "${first} + ${TEST_GROUP_SIZE}")
      list(LENGTH members size)
      if(size EQUAL 1)
        # A case alone keeps its own name, and a skip shows as one.
        set(name "${members}")
        set(skip "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
      else()
        # A group passes when none of its cases failed; a case that skipped
        # says so in the group's output.
        set(name "${name_${suite}}")
        if(groups GREATER 1)
          string(APPEND name " (${group}/${groups})")
        endif()
        set(skip "")
      endif()
      list(JOIN members ":" filter)
      math(EXPR timeout "${TEST_TIMEOUT} * ${size}")
      string(APPEND out
        "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==] --gtest_also_run_disabled_tests)\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] ${skip}"
        " TIMEOUT ${timeout} ${TEST_PROPERTIES} ENVIRONMENT [==[${TEST_ENVIRONMENT}]==])\n")
    endforeach()
  endforeach()
  file(WRITE "${CTEST_FILE}" "${out}")
endfunction()
tavlo_write_test_groups()
