// A small module built several ways (without line information, with its
// debug information split off into a separate file, or loaded late by a
// test): an exported and a static function, each reporting an address
// inside itself.
namespace {

__attribute__((noinline)) void* ReturnAddressOfCaller() { return __builtin_return_address(0); }

}  // namespace

static void* SymbolsPlainStaticSite() {
  return ReturnAddressOfCaller();
}

extern "C" __attribute__((visibility("default"))) void* SymbolsPlainSite() {
  return ReturnAddressOfCaller();
}

extern "C" __attribute__((visibility("default"))) void* SymbolsPlainCallStaticSite() {
  return SymbolsPlainStaticSite();
}
