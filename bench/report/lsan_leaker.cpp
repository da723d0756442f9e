// The other side of the leak-report benchmark: a program built with the
// leak sanitizer that leaks `count` blocks of `size` bytes from one call
// site, as the shim's records of one open are, and then times one leak
// check of the sanitizer, the same work its report at exit does. Prints the
// check's time in nanoseconds on standard output.
//
//   bench_report_lsan_leaker COUNT SIZE
#include <sanitizer/lsan_interface.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

// One call site for every block. The pointer goes through an empty asm
// statement so that the allocation cannot be optimised away, and is then
// dropped: nothing in the program refers to the block any more.
__attribute__((noinline)) void LeakOne(std::size_t size) {
  void* block = std::malloc(size);
  asm volatile("" : : "r"(block) : "memory");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s COUNT SIZE\n", argv[0]);
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  const long size = std::strtol(argv[2], nullptr, 10);
  if (count <= 0 || size <= 0) {
    std::fprintf(stderr, "%s: COUNT and SIZE must be positive\n", argv[0]);
    return 2;
  }
  for (long i = 0; i < count; ++i) LeakOne(static_cast<std::size_t>(size));
  const auto start = std::chrono::steady_clock::now();
  const int leaked = __lsan_do_recoverable_leak_check();
  const auto stop = std::chrono::steady_clock::now();
  std::printf("%lld %d\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count()),
              leaked);
  return 0;
}
