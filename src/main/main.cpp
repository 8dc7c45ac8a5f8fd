#include "main/app_main.hpp"

int main() {
  zorva::app_main();
}
