# scriptsock_VERSION and its parts, read from the root project's declaration,
# for projects of their own that build parts of the tree.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../CMakeLists.txt declaration REGEX "^project\\(scriptsock VERSION ")
string(REGEX MATCH "VERSION ([0-9]+)\\.([0-9]+)\\.([0-9]+)" _ "${declaration}")
if(NOT CMAKE_MATCH_3 STREQUAL "")
  set(scriptsock_VERSION_MAJOR ${CMAKE_MATCH_1})
  set(scriptsock_VERSION_MINOR ${CMAKE_MATCH_2})
  set(scriptsock_VERSION_PATCH ${CMAKE_MATCH_3})
  set(scriptsock_VERSION ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3})
else()
  message(FATAL_ERROR "no version in the root project's declaration")
endif()
