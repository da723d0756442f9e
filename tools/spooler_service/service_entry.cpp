/*
 * Both commands print one line to standard error and return exit status 1.
 */
#include "service_entry.h"

#include <cstdio>

int ServeMain(int, char**) {
  std::fprintf(stderr, "spooler_host serve: not available yet\n");
  return 1;
}

int CtlMain(int, char**) {
  std::fprintf(stderr, "spooler_host ctl: not available yet\n");
  return 1;
}
