// Entry points of the spooler service and of its control command, reached
// from the host's main() as `spooler_host serve ...` and `spooler_host ctl ...`.
// argv[1] is the word "serve" or "ctl"; the return value is the exit status.
#pragma once

int ServeMain(int argc, char** argv);
int CtlMain(int argc, char** argv);
