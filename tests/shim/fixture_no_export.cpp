// A library that loads like a monitor but has no InitializePrintMonitor2.
extern "C" __attribute__((visibility("default"))) int FixtureNotAMonitor() { return 1; }
