# scriptsock_VERSION and its parts, read from include/scriptsock_version.h,
# the one place the version is kept: the root project declares itself with
# them, and projects of their own that build parts of the tree (the fuzzers)
# take them from here too. The text must agree with the numbers.
set(version_header ${CMAKE_CURRENT_LIST_DIR}/../include/scriptsock_version.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${version_header})
file(STRINGS ${version_header} version_lines REGEX "^#define SCRIPTSOCK_VERSION(_MAJOR|_MINOR|_PATCH)? ")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "#define SCRIPTSOCK_VERSION_${part} ([0-9]+)" _ "${version_lines}")
  if(CMAKE_MATCH_1 STREQUAL "")
    message(FATAL_ERROR "no SCRIPTSOCK_VERSION_${part} in ${version_header}")
  endif()
  set(scriptsock_VERSION_${part} ${CMAKE_MATCH_1})
endforeach()
set(scriptsock_VERSION ${scriptsock_VERSION_MAJOR}.${scriptsock_VERSION_MINOR}.${scriptsock_VERSION_PATCH})
string(REGEX MATCH "#define SCRIPTSOCK_VERSION \"([^\"]*)\"" _ "${version_lines}")
if(NOT CMAKE_MATCH_1 STREQUAL scriptsock_VERSION)
  message(FATAL_ERROR "${version_header}: SCRIPTSOCK_VERSION \"${CMAKE_MATCH_1}\" disagrees with its "
                      "numbers ${scriptsock_VERSION}")
endif()
