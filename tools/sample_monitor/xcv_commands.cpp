// Configuration requests (Xcv): open, data calls, close.
//
// An Xcv handle remembers the access it was opened with; requests that
// change the port table need SERVER_ACCESS_ADMINISTER. Data names and their
// data (all texts NUL-terminated UTF-16 inside cbInputData):
//   "AddPort"        input "name|directory"; admin
//   "DeletePort"     input the port name; admin
//   "PortExists"     input the port name; output a DWORD 0 or 1
//   "MonitorVersion" output this build's version text ("1.0")
// Every answer is a Win32 error code; outputs that do not fit give
// ERROR_INSUFFICIENT_BUFFER with the size needed in *pcbOutputNeeded.
#include <memory>
#include <new>

#include "platform/errors.h"
#include "sample_monitor.h"

namespace sample_monitor {
namespace {

struct XcvRequest {
  XcvHandle& Xcv;
  const BYTE* Input;
  DWORD InputBytes;
  BYTE* Output;
  DWORD OutputBytes;
  PDWORD OutputNeeded;
};

DWORD NeedAdmin(const XcvRequest& request) {
  return (request.Xcv.Access & SERVER_ACCESS_ADMINISTER) != 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

DWORD InputText(const XcvRequest& request, std::u16string& text) {
  return TextWithin(request.Input, request.InputBytes, text) ? ERROR_SUCCESS
                                                             : ERROR_INVALID_PARAMETER;
}

DWORD Reply(const XcvRequest& request, const void* data, DWORD bytes) {
  if (request.OutputNeeded == nullptr) return ERROR_INVALID_PARAMETER;
  *request.OutputNeeded = bytes;
  if (request.Output == nullptr || request.OutputBytes < bytes) return ERROR_INSUFFICIENT_BUFFER;
  __builtin_memcpy(request.Output, data, bytes);
  return ERROR_SUCCESS;
}

DWORD DoAddPort(const XcvRequest& request) {
  DWORD status = NeedAdmin(request);
  std::u16string spec;
  if (status == ERROR_SUCCESS) status = InputText(request, spec);
  std::u16string name;
  std::u16string directory;
  if (status == ERROR_SUCCESS) status = ParsePortSpec(spec, name, directory);
  if (status == ERROR_SUCCESS) status = AddPortEntry(*request.Xcv.Monitor, name, directory);
  return status;
}

DWORD DoDeletePort(const XcvRequest& request) {
  DWORD status = NeedAdmin(request);
  std::u16string name;
  if (status == ERROR_SUCCESS) status = InputText(request, name);
  if (status == ERROR_SUCCESS) status = DeletePortEntry(*request.Xcv.Monitor, name);
  return status;
}

DWORD DoPortExists(const XcvRequest& request) {
  std::u16string name;
  DWORD status = InputText(request, name);
  if (status != ERROR_SUCCESS) return status;
  const DWORD exists = FindPort(*request.Xcv.Monitor, name, nullptr) ? 1 : 0;
  return Reply(request, &exists, sizeof(exists));
}

DWORD DoMonitorVersion(const XcvRequest& request) {
  std::u16string version = VersionText();
  return Reply(request, version.c_str(),
               static_cast<DWORD>((version.size() + 1) * sizeof(char16_t)));
}

struct XcvCommand {
  const char16_t* Name;
  DWORD (*Run)(const XcvRequest&);
};

const XcvCommand kCommands[] = {
    {u"AddPort", DoAddPort},
    {u"DeletePort", DoDeletePort},
    {u"PortExists", DoPortExists},
    {u"MonitorVersion", DoMonitorVersion},
};

}  // namespace

BOOL XcvOpenPort(HANDLE hMonitor, LPCWSTR pszObject, ACCESS_MASK GrantedAccess, PHANDLE phXcv) {
  return GuardedCall([&]() -> BOOL {
    SampleMonitor* monitor = MonitorFrom(hMonitor);
    if (monitor == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (phXcv == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::u16string object = pszObject != nullptr ? pszObject : u"";
    // An empty object is the monitor itself; anything else names a port.
    if (!object.empty() && !FindPort(*monitor, object, nullptr)) {
      SetLastError(ERROR_UNKNOWN_PORT);
      return FALSE;
    }
    // Held by the unique_ptr until the handle set holds it, so a failed
    // allocation on the way frees it again.
    std::unique_ptr<XcvHandle> xcv(new (std::nothrow) XcvHandle);
    if (xcv == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
    xcv->Monitor = monitor;
    xcv->Object = std::move(object);
    xcv->Access = GrantedAccess;
    {
      std::lock_guard<std::mutex> hold(monitor->Lock);
      monitor->XcvHandles.insert(xcv.get());
    }
    *phXcv = xcv.release();
    return TRUE;
  });
}

DWORD XcvDataPort(HANDLE hXcv, LPCWSTR pszDataName, PBYTE pInputData, DWORD cbInputData,
                  PBYTE pOutputData, DWORD cbOutputData, PDWORD pcbOutputNeeded) {
  return GuardedStatus([&]() -> DWORD {
    XcvHandle* xcv = XcvFrom(hXcv);
    if (xcv == nullptr) return ERROR_INVALID_HANDLE;
    if (pcbOutputNeeded != nullptr) *pcbOutputNeeded = 0;
    if (pszDataName == nullptr) return ERROR_INVALID_PARAMETER;
    const std::u16string name = pszDataName;
    XcvRequest request{*xcv, pInputData, cbInputData, pOutputData, cbOutputData, pcbOutputNeeded};
    for (const XcvCommand& command : kCommands) {
      if (name == command.Name) return command.Run(request);
    }
    // Names this monitor does not know, "UpgradePrintMonitor" among them (the
    // replacement of a monitor is its host's business, not the monitor's).
    return ERROR_INVALID_PARAMETER;
  });
}

BOOL XcvClosePort(HANDLE hXcv) {
  return GuardedCall([&]() -> BOOL {
    XcvHandle* xcv = XcvFrom(hXcv);
    if (xcv == nullptr) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    {
      std::lock_guard<std::mutex> hold(xcv->Monitor->Lock);
      xcv->Monitor->XcvHandles.erase(xcv);
    }
    xcv->Tag = 0;
    delete xcv;
    return TRUE;
  });
}

}  // namespace sample_monitor
