#include <iostream>

int main() {
  std::cerr << "quillon-sim: no instrument models yet\n";
  return 2;
}
