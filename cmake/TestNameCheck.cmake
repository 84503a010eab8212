# Run by the test TestNamesAreUnique (tests/CMakeLists.txt) with -DCTEST=
# (ctest itself) and -DBUILD_DIR= (the tree to look at). ctest names a group
# of cases after its suite (cmake/TavloTestGroups.cmake), so two programs with
# a suite of one name register two tests of one name: ctest -R, the times ctest
# keeps for ordering and a run's summary cannot tell them apart. Fails naming
# each name registered more than once.
execute_process(
  COMMAND "${CTEST}" --test-dir "${BUILD_DIR}" -N
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listingErrors
  RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "ctest -N failed (${listed}): ${listingErrors}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(seen "")
set(twice "")
set(count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^ *Test +#[0-9]+: (.+)$")
    set(name "${CMAKE_MATCH_1}")
    math(EXPR count "${count} + 1")
    list(FIND seen "${name}" at)
    if(at EQUAL -1)
      list(APPEND seen "${name}")
    else()
      list(APPEND twice "${name}")
    endif()
  endif()
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "ctest -N listed no test in ${BUILD_DIR}")
endif()
if(twice)
  list(REMOVE_DUPLICATES twice)
  list(JOIN twice "\n  " names)
  message(FATAL_ERROR "tests registered more than once (a suite of one name in two programs):\n  ${names}")
endif()
message(STATUS "${count} tests, each name once")
