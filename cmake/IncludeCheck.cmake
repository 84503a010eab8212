# Fails when a file of FOLDER includes a header of a folder of the layer table
# (FOLDERS) that FOLDER may not use (USES), naming the file, the line and the
# folder; touches STAMP when every include keeps to the table. Run by the build
# (cmake/LayerCheck.cmake) before the folder's targets compile:
#   cmake -DROOT=<repository> -DFOLDER=kit -DUSES=logging,platform/... -DFOLDERS=<all> -DSTAMP=<file> -P IncludeCheck.cmake
# Includes are written from the repository's root ("kit/Clipping.h"); one
# without a folder is the including file's neighbour.
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" uses "${USES}")
string(REPLACE "," ";" folders "${FOLDERS}")
# The longest folder first: "platform/desktop/..." belongs to platform/desktop.
list(SORT folders COMPARE STRING ORDER DESCENDING)

file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/${FOLDER}/*.h" "${ROOT}/${FOLDER}/*.cpp")
list(SORT files)
set(broken "")
foreach(file IN LISTS files)
  file(STRINGS "${ROOT}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*/")
  if(NOT includes)
    continue()
  endif()
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">]")
      continue()
    endif()
    set(header "${CMAKE_MATCH_1}")
    set(target_folder "")
    foreach(folder IN LISTS folders)
      string(LENGTH "${folder}/" length)
      string(SUBSTRING "${header}" 0 ${length} start)
      if(start STREQUAL "${folder}/")
        set(target_folder "${folder}")
        break()
      endif()
    endforeach()
    if(NOT target_folder OR target_folder STREQUAL FOLDER OR target_folder IN_LIST uses)
      continue()
    endif()
    # The line's number: the lines before its first occurrence, counted.
    file(READ "${ROOT}/${file}" text)
    string(FIND "${text}" "${line}" at)
    string(SUBSTRING "${text}" 0 ${at} before)
    string(REGEX MATCHALL "\n" newlines "${before}")
    list(LENGTH newlines number)
    math(EXPR number "${number} + 1")
    list(APPEND broken "${file}:${number}: error: ${FOLDER} may not include ${target_folder} (\"${header}\")")
  endforeach()
endforeach()

if(broken)
  # Each line as a compiler gives it, for editors to jump to.
  foreach(entry IN LISTS broken)
    message(NOTICE "${entry}")
  endforeach()
  string(REPLACE "," " " uses "${USES}")
  if(NOT uses)
    set(uses "nothing but itself")
  endif()
  message(FATAL_ERROR "Layer rule broken: ${FOLDER} may use only ${uses} (the table TAVLO_LAYERS in CMakeLists.txt)")
endif()
file(TOUCH "${STAMP}")
