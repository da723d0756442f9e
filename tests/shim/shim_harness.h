// Driving the real libportshim.so as the spooler does: load it, hand it a
// MONITORINIT whose registry query answers PM from a test table, and look at
// the MonitorShim behind the monitor handle it returns.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixture_log.h"
#include "platform/modules.h"
#include "platform/spooler.h"
#include "shim/monitor_shim.h"
#include "support/temp_dir.h"

namespace harness {

std::u16string Wide(const std::string& text);
std::string FixturePath(const std::string& name);  // fixtures/<name>.so

// What the monitor key's PM query answers.
struct PmAnswer {
  bool Present = true;
  std::u16string Value;
  LONG Status = 0;           // the query's result
  bool FillWithoutNul = false;  // write Value unterminated over all 512 bytes
};
void SetPm(const PmAnswer& answer);
size_t PmQueries();

MONITORINIT MakeInit();
extern MONITORREG gMonitorReg;

// A test's own directory, removed with what it holds, into which fixture
// libraries are copied.
class TempDir : public test_support::TempDir {
 public:
  TempDir();
  // Copies a fixture file to <dir>/<as>; returns the full path.
  std::string Place(const std::string& fixture, const std::string& as) const;
};

// The shim library, loaded for one test and unloaded after it, so every
// test starts with no MonitorShim.
class ShimLibrary {
 public:
  ShimLibrary();
  ~ShimLibrary();
  MONITOR2* Initialize(MONITORINIT* init, HANDLE* monitorHandle);
  HMODULE Module() const { return ModuleHandle; }

 private:
  HMODULE ModuleHandle = nullptr;
  InitializePrintMonitor2Fn Entry = nullptr;
};

inline portshim::MonitorShim* ShimBehind(HANDLE monitorHandle) {
  return static_cast<portshim::MonitorShim*>(monitorHandle);
}

// The records of a list, head first.
std::vector<void*> Records(const portshim::HandleNode* head);

// A counting EnumPortsW handler for the process playing the spooler.
struct EnumPortsCall {
  LPWSTR Name;
  DWORD Level;
  LPBYTE Ports;
  DWORD Bytes;
};
void InstallEnumPortsCounter();
std::vector<EnumPortsCall> EnumPortsCalls();

// Closes, through `table`, every handle the spooler still holds according
// to the shim's lists, so a test leaves no record behind (destruction of
// the MonitorShim releases entries, never records). Replacement records go
// with the spooler's record they stand for.
void CloseEverything(portshim::MonitorShim* shim, MONITOR2* table);

// A record a test leaves open on purpose across the library's detach.
void LeftOpenOnPurpose(HANDLE record);

bool FilesEqual(const std::string& a, const std::string& b);
bool FileExists(const std::string& path);

// A test that starts with the shim serving a copy of the 1.2.3.4 monitor
// placed in its own directory as "monitor.so".
class ServingShimTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  void StartShim(const std::string& runningFixture, uint32_t missingMembers = 0);
  // Closes what the spooler holds and unloads the shim.
  void StopShim();
  // Loads the shim and starts it on MonitorPath as the file is, as a
  // spooler's next start does.
  void StartOnTheFiles();
  HANDLE OpenPort(const std::u16string& name);
  HANDLE OpenXcv(const std::u16string& name, DWORD access);
  // The "UpgradePrintMonitor" request with `path` on `xcv`.
  DWORD RequestUpgrade(HANDLE xcv, const std::string& path);
  portshim::MonitorShim* Shim() const { return ShimBehind(Monitor); }

  TempDir Dir;
  std::string MonitorPath;
  std::unique_ptr<ShimLibrary> Library;
  MONITOR2* Table = nullptr;
  HANDLE Monitor = nullptr;
  MONITORINIT Init{};
};

}  // namespace harness
