// A monitor whose initialisation kills the process, for the crash tests of
// the shim and the service. It depends on nothing but the C library, so a
// copy of it in any directory loads (the other fixtures need their call
// log beside them).
#include <cstdlib>

#include "platform/spooler.h"

extern "C" __attribute__((visibility("default"))) LPMONITOR2 InitializePrintMonitor2(PMONITORINIT,
                                                                                      PHANDLE) {
  std::abort();
}
