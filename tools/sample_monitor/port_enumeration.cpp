// Port enumeration at levels 1 and 2, in the spooler's buffer layout:
// the fixed records at the start of the caller's buffer, the strings they
// point at packed at its end. A buffer that is short (or absent) gets
// nothing written, the size needed and ERROR_INSUFFICIENT_BUFFER.
#include <vector>

#include "platform/errors.h"
#include "sample_monitor.h"

namespace sample_monitor {
namespace {

const char16_t kMonitorName[] = u"Sample Port Monitor";

struct PortView {
  std::u16string Name;
  std::u16string Description;
};

size_t Bytes(const std::u16string& text) { return (text.size() + 1) * sizeof(char16_t); }

size_t RecordSize(DWORD level) { return level == 1 ? sizeof(PORT_INFO_1W) : sizeof(PORT_INFO_2W); }

size_t NeededFor(const std::vector<PortView>& ports, DWORD level) {
  size_t needed = 0;
  for (const PortView& port : ports) {
    needed += RecordSize(level) + Bytes(port.Name);
    if (level == 2) needed += Bytes(kMonitorName) + Bytes(port.Description);
  }
  return needed;
}

// Packs one string below `end` and returns where it starts.
LPWSTR PackString(BYTE*& end, const std::u16string& text) {
  end -= Bytes(text);
  __builtin_memcpy(end, text.c_str(), Bytes(text));
  return reinterpret_cast<LPWSTR>(end);
}

void Fill(const std::vector<PortView>& ports, DWORD level, BYTE* buffer, size_t size) {
  BYTE* end = buffer + size;
  for (size_t i = 0; i < ports.size(); ++i) {
    if (level == 1) {
      auto* record = reinterpret_cast<PORT_INFO_1W*>(buffer) + i;
      record->pName = PackString(end, ports[i].Name);
    } else {
      auto* record = reinterpret_cast<PORT_INFO_2W*>(buffer) + i;
      record->pPortName = PackString(end, ports[i].Name);
      record->pMonitorName = PackString(end, kMonitorName);
      record->pDescription = PackString(end, ports[i].Description);
      record->fPortType = PORT_TYPE_WRITE | PORT_TYPE_READ;
      record->Reserved = 0;
    }
  }
}

std::vector<PortView> Snapshot(SampleMonitor& monitor) {
  std::vector<PortView> ports;
  std::lock_guard<std::mutex> hold(monitor.Lock);
  for (const auto& [name, directory] : monitor.Ports) {
    ports.push_back({name, u"Job files in " + directory});
  }
  return ports;
}

}  // namespace

BOOL EnumPorts(HANDLE hMonitor, LPWSTR pName, DWORD Level, LPBYTE pPorts, DWORD cbBuf,
               LPDWORD pcbNeeded, LPDWORD pcReturned) {
  return GuardedCall([&]() -> BOOL {
    SampleMonitor* monitor = MonitorFrom(hMonitor);
    if (monitor == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (pcbNeeded == nullptr || pcReturned == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    *pcReturned = 0;
    *pcbNeeded = 0;
    if (Level != 1 && Level != 2) {
      SetLastError(ERROR_INVALID_LEVEL);
      return FALSE;
    }
    // One snapshot serves both the size and the filling, so a port added
    // between the two cannot overrun the buffer.
    std::vector<PortView> ports = Snapshot(*monitor);
    const size_t needed = NeededFor(ports, Level);
    *pcbNeeded = static_cast<DWORD>(needed);
    if (needed != 0 && (pPorts == nullptr || cbBuf < needed)) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    // Strings go to the very end of the caller's buffer, kept on a UTF-16
    // boundary; `needed` is even, so an odd size still leaves room for all.
    if (needed != 0) Fill(ports, Level, pPorts, cbBuf & ~DWORD{1});
    *pcReturned = static_cast<DWORD>(ports.size());
    return TRUE;
  });
}

}  // namespace sample_monitor
