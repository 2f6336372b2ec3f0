#include <iostream>

int main() {
  std::cout << "Quillon is starting..." << std::endl;
  std::cout << "Quillon is ready!" << std::endl;
  return 0;
}
