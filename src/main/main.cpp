#include <unistd.h>

#include <cstdio>

#include "main/app_main.hpp"

int main() {
  int code = zorva::app_main();
  // Detached threads (session readers, the blocking pool, the server's pump) may
  // still run: end without running static destructors under their feet.
  std::fflush(nullptr);
  _exit(code);
}
