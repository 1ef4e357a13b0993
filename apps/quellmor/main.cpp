#include "quellmor/config.hpp"

int main(int argc, char** argv) {
  quellmor::parseConfig(argc, argv);
  return 0;
}
