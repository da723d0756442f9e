// The host's answer to the spooler's EnumPortsW, called as the shim calls
// it (through a C function pointer): whatever the monitor does, no
// exception leaves it, and a monitor's answer passes through unchanged.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "host_session.h"
#include "platform/errors.h"

namespace {

BOOL ThrowsBadAlloc(HANDLE, LPWSTR, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD) {
  throw std::bad_alloc();
}

BOOL ThrowsOther(HANDLE, LPWSTR, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD) {
  throw std::runtime_error("monitor failure");
}

BOOL TooSmall(HANDLE, LPWSTR, DWORD, LPBYTE, DWORD, LPDWORD needed, LPDWORD returned) {
  *needed = 160;
  *returned = 0;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return FALSE;
}

BOOL Answers(HANDLE monitor, LPWSTR, DWORD level, LPBYTE, DWORD, LPDWORD needed,
             LPDWORD returned) {
  *needed = level;
  *returned = monitor != nullptr ? 2 : 0;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

TEST(ToolsHostEnumPorts, NoExceptionLeavesAndAnswersPassThrough) {
  using Member = BOOL (*)(HANDLE, LPWSTR, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD);
  struct Case {
    const char* Name;
    bool HasTable;
    Member EnumPorts;
    BOOL Result;
    DWORD LastError;
    DWORD Needed;
  };
  const Case cases[] = {
      {"no monitor", false, nullptr, FALSE, ERROR_INVALID_FUNCTION, 0},
      {"no member", true, nullptr, FALSE, ERROR_INVALID_FUNCTION, 0},
      {"bad_alloc", true, ThrowsBadAlloc, FALSE, ERROR_NOT_ENOUGH_MEMORY, 0},
      {"other exception", true, ThrowsOther, FALSE, ERROR_INVALID_FUNCTION, 0},
      {"buffer too small", true, TooSmall, FALSE, ERROR_INSUFFICIENT_BUFFER, 160},
      {"answered", true, Answers, TRUE, ERROR_SUCCESS, 2},
  };
  int token = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    MONITOR2 table{};
    table.cbSize = sizeof(table);
    table.pfnEnumPorts = c.EnumPorts;
    // Called through a pointer of the platform's handler type, as the
    // platform's EnumPortsW calls it.
    BOOL (*answer)(const MONITOR2*, HANDLE, LPWSTR, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD) =
        spooler_host::AnswerEnumPorts;
    DWORD needed = 0;
    DWORD returned = 0;
    SetLastError(12345);
    BOOL result = false;
    EXPECT_NO_THROW(result = answer(c.HasTable ? &table : nullptr, &token, nullptr, 2, nullptr, 0,
                                    &needed, &returned));
    EXPECT_EQ(c.Result, result);
    EXPECT_EQ(c.LastError, GetLastError());
    EXPECT_EQ(c.Needed, needed);
  }
}

}  // namespace
