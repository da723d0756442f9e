// A module built with optimisation, whose exported functions reach the
// return address through a helper that is always inlined: the address lies
// in the helper's code inside each exported function.
namespace {

__attribute__((noinline)) void* ReturnAddressOfCaller() { return __builtin_return_address(0); }

[[gnu::always_inline]] inline void* InlinedHelper() {  // SYMBOLS_INLINED_HELPER_START
  void* address = ReturnAddressOfCaller();
  // An instruction of the helper right after the call: the return address
  // lies inside the inlined code, not at the caller's next line.
  asm volatile("nop" : : "r"(address) : "memory");  // SYMBOLS_INLINED_HELPER_LINE
  return address;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* SymbolsInlinedFirstSite() {
  return InlinedHelper();  // SYMBOLS_INLINED_FIRST_LINE
}

extern "C" __attribute__((visibility("default"))) void* SymbolsInlinedSecondSite(int value) {
  if (value == 0) return nullptr;
  return InlinedHelper();  // SYMBOLS_INLINED_SECOND_LINE
}

namespace {

// A helper inlined into a helper: the chain of inlined calls has two links.
[[gnu::always_inline]] inline void* InlinedOuterHelper(int value) {
  if (value < 0) return nullptr;
  return InlinedHelper();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void* SymbolsInlinedNestedSite(int value) {
  return InlinedOuterHelper(value);  // SYMBOLS_INLINED_NESTED_LINE
}
