// Adding, configuring and deleting ports through the monitor members.
//
// This monitor has no dialog to ask for a port's settings, so the members
// that would show one take the port as text in the form "name|directory"
// (the same form as the "AddPort" configuration request): AddPort in its
// name argument, AddPortEx in the pName of a level 1 record, ConfigurePort
// in its port name (a plain name just checks that the port exists).
#include "platform/errors.h"
#include "sample_monitor.h"

namespace sample_monitor {
namespace {

BOOL Answer(DWORD status) {
  SetLastError(status);
  return status == ERROR_SUCCESS ? TRUE : FALSE;
}

DWORD AddFromSpec(SampleMonitor& monitor, LPCWSTR spec) {
  if (spec == nullptr) return ERROR_INVALID_PARAMETER;
  std::u16string name;
  std::u16string directory;
  DWORD status = ParsePortSpec(spec, name, directory);
  if (status != ERROR_SUCCESS) return status;
  return AddPortEntry(monitor, name, directory);
}

}  // namespace

BOOL AddPort(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pMonitorName) {
  return GuardedCall([&]() -> BOOL {
    SampleMonitor* monitor = MonitorFrom(hMonitor);
    if (monitor == nullptr) return Answer(ERROR_INVALID_HANDLE);
    return Answer(AddFromSpec(*monitor, pName));
  });
}

BOOL AddPortEx(HANDLE hMonitor, LPWSTR pName, DWORD Level, LPBYTE lpBuffer, LPWSTR lpMonitorName) {
  return GuardedCall([&]() -> BOOL {
    SampleMonitor* monitor = MonitorFrom(hMonitor);
    if (monitor == nullptr) return Answer(ERROR_INVALID_HANDLE);
    if (Level != 1) return Answer(ERROR_INVALID_LEVEL);
    if (lpBuffer == nullptr) return Answer(ERROR_INVALID_PARAMETER);
    return Answer(AddFromSpec(*monitor, reinterpret_cast<PORT_INFO_1W*>(lpBuffer)->pName));
  });
}

BOOL ConfigurePort(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pPortName) {
  return GuardedCall([&]() -> BOOL {
    SampleMonitor* monitor = MonitorFrom(hMonitor);
    if (monitor == nullptr) return Answer(ERROR_INVALID_HANDLE);
    if (pPortName == nullptr) return Answer(ERROR_INVALID_PARAMETER);
    std::u16string text = pPortName;
    if (text.find(u'|') == std::u16string::npos) {
      return Answer(FindPort(*monitor, text, nullptr) ? ERROR_SUCCESS : ERROR_UNKNOWN_PORT);
    }
    std::u16string name;
    std::u16string directory;
    DWORD status = ParsePortSpec(text, name, directory);
    if (status != ERROR_SUCCESS) return Answer(status);
    return Answer(SetPortDirectory(*monitor, name, directory));
  });
}

BOOL DeletePort(HANDLE hMonitor, LPWSTR pName, HWND hWnd, LPWSTR pPortName) {
  return GuardedCall([&]() -> BOOL {
    SampleMonitor* monitor = MonitorFrom(hMonitor);
    if (monitor == nullptr) return Answer(ERROR_INVALID_HANDLE);
    if (pPortName == nullptr) return Answer(ERROR_INVALID_PARAMETER);
    return Answer(DeletePortEntry(*monitor, pPortName));
  });
}

}  // namespace sample_monitor
