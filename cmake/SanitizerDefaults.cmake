# The sanitized build's defaults for its runtime (SanitizerDefaults.cpp) in
# every program the build makes: the runtime finds them in the program itself.
# Run once every target has been defined: at the end of the top CMakeLists.txt.
#
# Every sanitized program is also linked at a fixed address, as the test
# programs are (cmake/TavloTest.cmake): position-independent, the program
# applies 3.4 million relocations at each start and tavlo-cloud 650,000, a
# sixth of a program case's time (bench/notes/test_run.md), and the tests
# start them hundreds of times. A sanitized build is never shipped. The crash
# kit's tests and its probe keep the shipped programs' layout (the target
# property TAVLO_POSITION_INDEPENDENT).

# Every program defined in a folder or below it.
function(_tavlo_programs_below dir out)
  set(found "")
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(kind "${target}" TYPE)
    if(kind STREQUAL "EXECUTABLE")
      list(APPEND found "${target}")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tavlo_programs_below("${sub}" below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(tavlo_add_sanitizer_defaults)
  add_library(tavlo_sanitizer_defaults OBJECT "${PROJECT_SOURCE_DIR}/cmake/SanitizerDefaults.cpp")
  _tavlo_programs_below("${PROJECT_SOURCE_DIR}" programs)
  foreach(program IN LISTS programs)
    target_sources(${program} PRIVATE $<TARGET_OBJECTS:tavlo_sanitizer_defaults>)
    get_target_property(positionIndependent ${program} TAVLO_POSITION_INDEPENDENT)
    get_target_property(linkOptions ${program} LINK_OPTIONS)
    if(NOT positionIndependent AND NOT "-no-pie" IN_LIST linkOptions)
      target_link_options(${program} PRIVATE -no-pie)
    endif()
  endforeach()
endfunction()
