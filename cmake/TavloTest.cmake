# Registers one test executable per folder. Tests run with a private home (see
# tests/support/TempHome) and Qt's offscreen platform unless a test asks for X.
function(tavlo_add_test name)
  # PROPERTIES: more test properties for every test of the program (FIXTURES_REQUIRED ...).
  # Everything goes before ENVIRONMENT, whose list discovery spreads over the arguments
  # after it: a TIMEOUT placed there was lost and a hanging test held the run forever.
  # FILTER: a --gtest_filter for discovery (cases left out run some other way); disabled
  # cases are always left out.
  # TIMEOUT: seconds each test may take (120 unless given).
  cmake_parse_arguments(T "" "FILTER;TIMEOUT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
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
  if(NOT "crash" IN_LIST T_PROPERTIES)
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  target_link_libraries(${name} PRIVATE tavlo::testsupport ${T_LIBS} GTest::gtest GTest::gmock)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_FILTER ${T_FILTER}
    PROPERTIES ${T_PROPERTIES} TIMEOUT ${T_TIMEOUT} ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=UTC;LC_ALL=C.UTF-8;LANG=C.UTF-8")
endfunction()
