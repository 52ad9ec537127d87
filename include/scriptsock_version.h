/* scriptsock's version: the one place it is kept. CMake reads it from here
 * for the project, the DLLs' version resource and the release archives, and
 * checks that the text agrees with the numbers. */
#ifndef SCRIPTSOCK_VERSION_H
#define SCRIPTSOCK_VERSION_H

#define SCRIPTSOCK_VERSION_MAJOR 1
#define SCRIPTSOCK_VERSION_MINOR 1
#define SCRIPTSOCK_VERSION_PATCH 0
/* The text that scriptsockVersion() answers, for example "1.1.0". */
#define SCRIPTSOCK_VERSION "1.1.0"
/* One number that grows with every release: 10100 for 1.1.0. */
#define SCRIPTSOCK_VERSION_NUMBER \
  (SCRIPTSOCK_VERSION_MAJOR * 10000 + SCRIPTSOCK_VERSION_MINOR * 100 + SCRIPTSOCK_VERSION_PATCH)

#endif /* SCRIPTSOCK_VERSION_H */
