// A module with one export, so a test has something real to load, map and
// read the version of.
extern "C" __attribute__((visibility("default"))) int PlatformFilesFixtureAnswer() { return 42; }
