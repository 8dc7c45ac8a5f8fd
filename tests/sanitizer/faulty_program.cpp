// A program with one deliberate fault of each kind the sanitizer build must catch;
// it proves that a report is written where the suite looks for it.
//   faulty_program heap|undefined|leak
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Kept out of the optimiser's sight, so each fault really happens.
volatile int sink;

int heap_use_after_free() {
  int* volatile p = new int[4]{1, 2, 3, 4};
  delete[] p;
  sink = p[2];
  return 0;
}

int signed_overflow() {
  volatile int big = INT_MAX;
  sink = big + 1;
  return 0;
}

int leak() {
  void* volatile lost = std::malloc(4096);
  lost = nullptr;
  (void)lost;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "heap") == 0) return heap_use_after_free();
  if (argc == 2 && std::strcmp(argv[1], "undefined") == 0) return signed_overflow();
  if (argc == 2 && std::strcmp(argv[1], "leak") == 0) return leak();
  std::fprintf(stderr, "usage: faulty_program heap|undefined|leak\n");
  return 2;
}
