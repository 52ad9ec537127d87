# What the folders promise about includes: src/util is the leaf layer, and
# includes no header of the layers built on it; the BSD address conversions
# are the platform backends' alone. cmake -DSOURCE_DIR=<src> -P layers.cmake
set(found "")
function(refuse files pattern)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "${pattern}")
    foreach(line IN LISTS lines)
      list(APPEND found "${file}: ${line}")
    endforeach()
  endforeach()
  set(found "${found}" PARENT_SCOPE)
endfunction()

file(GLOB util ${SOURCE_DIR}/util/*.h ${SOURCE_DIR}/util/*.cpp)
refuse("${util}" "^#include \"(buffer|net|registry|host)/")
file(GLOB_RECURSE all ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
list(FILTER all EXCLUDE REGEX "/net/platform_(posix|win32)\\.cpp$")
refuse("${all}" "^#include \"net/bsd_address\\.h\"")

if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "an include across the layers:\n${text}")
endif()
list(LENGTH util count)
message(STATUS "${count} files of src/util include nothing above them; the backends alone include bsd_address.h")
