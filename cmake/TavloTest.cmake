# Registers one test executable per folder. Tests run with a private home (see
# tests/support/TempHome) and Qt's offscreen platform unless a test asks for X.
function(tavlo_add_test name)
  # PROPERTIES: more test properties for every test of the program (FIXTURES_REQUIRED ...).
  # FILTER: a --gtest_filter for discovery (cases left out run some other way); disabled
  # cases are always left out.
  # TIMEOUT: seconds each case may take (120 unless given); a group may take
  # as long as its cases together.
  # GROUP: how many cases of one suite one process runs (below).
  cmake_parse_arguments(T "" "FILTER;TIMEOUT;GROUP" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_FILTER)
    set(T_FILTER "*")
  endif()
  # Disabled cases are entry points a parent test runs in a child process;
  # listed, ctest would count each as "Not Run (Disabled)" in every summary.
  if(T_FILTER MATCHES "-")
    string(APPEND T_FILTER ":DISABLED_*:*.DISABLED_*:*/DISABLED_*")
  else()
    string(APPEND T_FILTER "-DISABLED_*:*.DISABLED_*:*/DISABLED_*")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # ThreadSanitizer slows a program five to fifteen times: its tests get longer.
  if(TAVLO_SANITIZE_THREAD)
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 5")
  endif()
  add_executable(${name} ${T_SOURCES})
  # Each case runs in a process of its own: linked at a fixed address, a test
  # program starts without the million relocations a position-independent one
  # applies first, a third of a sanitized case's start (bench/README.md, the
  # test run). The crash kit's tests (label crash) find their own frames'
  # names as a shipped program would, position-independent.
  if("crash" IN_LIST T_PROPERTIES)
    set_target_properties(${name} PROPERTIES TAVLO_POSITION_INDEPENDENT ON)
  else()
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  target_link_libraries(${name} PRIVATE tavlo::testsupport ${T_LIBS} GTest::gtest GTest::gmock)
  # The cases are listed when ctest starts (cmake/TavloTestGroups.cmake) and
  # registered in groups of GROUP cases of one suite, each group one process
  # (8 unless given; 1 runs each case alone, for cases that take long or
  # that a test must run in a fresh process).
  if(NOT T_GROUP)
    set(T_GROUP 8)
  endif()
  set(properties "")
  foreach(item IN LISTS T_PROPERTIES)
    string(APPEND properties " [==[${item}]==]")
  endforeach()
  set(ctestFile "${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake")
  set(includeFile "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(GENERATE OUTPUT "${includeFile}" CONTENT
"set(TEST_EXECUTABLE [===[$<TARGET_FILE:${name}>]===])
set(CTEST_FILE [===[${ctestFile}]===])
if(NOT EXISTS \"\${TEST_EXECUTABLE}\")
  # A tree that built only some programs (the optimised stage builds the crash
  # tests alone): the program is one test that fails if it is run, and nothing
  # tries to list it.
  add_test([==[${name}_NOT_BUILT]==] [===[${CMAKE_COMMAND}]===] -E false)
  return()
endif()
# Listed again when the program, this file or the script that lists changed.
if(NOT EXISTS \"\${CTEST_FILE}\" OR \"\${TEST_EXECUTABLE}\" IS_NEWER_THAN \"\${CTEST_FILE}\"
   OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN \"\${CTEST_FILE}\"
   OR [===[${PROJECT_SOURCE_DIR}/cmake/TavloTestGroups.cmake]===] IS_NEWER_THAN \"\${CTEST_FILE}\")
  set(TEST_CMAKE [===[${CMAKE_COMMAND}]===])
  set(TEST_FILTER [===[${T_FILTER}]===])
  set(TEST_GROUP_SIZE ${T_GROUP})
  set(TEST_TIMEOUT ${T_TIMEOUT})
  set(TEST_WORKING_DIR [===[${CMAKE_CURRENT_BINARY_DIR}]===])
  set(TEST_PROPERTIES [===[${properties}]===])
  set(TEST_ENVIRONMENT [===[QT_QPA_PLATFORM=offscreen;TZ=UTC;LC_ALL=C.UTF-8;LANG=C.UTF-8]===])
  include([===[${PROJECT_SOURCE_DIR}/cmake/TavloTestGroups.cmake]===])
endif()
include(\"\${CTEST_FILE}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${includeFile}")
endfunction()
