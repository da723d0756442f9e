// Loads the module named by its argument and prints which copy it got:
// "<identity> <path>" or "error <code>".
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/errors.h"
#include "platform/modules.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::u16string name(argv[1], argv[1] + std::strlen(argv[1]));
  HMODULE module = LoadLibraryW(name.c_str());
  if (module == nullptr) {
    std::printf("error %u\n", GetLastError());
    return 0;
  }
  auto identity = reinterpret_cast<const char* (*)()>(GetProcAddress(module, "ProbeIdentity"));
  char path[4096];
  if (identity == nullptr || GetModuleFileNameA(module, path, sizeof(path)) == 0) return 3;
  std::printf("%s %s\n", identity(), path);
  return 0;
}
