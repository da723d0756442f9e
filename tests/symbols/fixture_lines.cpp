// A module built with full line information: an exported function, a static
// one and a member function in a namespace, each reporting an address inside
// itself (the return address of a call it makes).
namespace {

__attribute__((noinline)) void* ReturnAddressOfCaller() { return __builtin_return_address(0); }

}  // namespace

static void* SymbolsStaticSite() {
  return ReturnAddressOfCaller();
}

namespace symbols_fixture {

struct Widget {
  static void* Namespaced(int value);
};

void* Widget::Namespaced(int value) {
  return value != 0 ? ReturnAddressOfCaller() : nullptr;
}

}  // namespace symbols_fixture

extern "C" __attribute__((visibility("default"))) void* SymbolsExternSite() {
  return ReturnAddressOfCaller();
}

extern "C" __attribute__((visibility("default"))) void* SymbolsCallStaticSite() {
  return SymbolsStaticSite();
}

extern "C" __attribute__((visibility("default"))) void* SymbolsCallNamespacedSite() {
  return symbols_fixture::Widget::Namespaced(7);
}
