/*
 * Forwards the arguments to run, whose result becomes the exit status.
 */
#include <iostream>

#include "Zorvctl.hpp"

int main(int argc, char** argv) {
  // Starts past argv[0], the program name.
  std::vector<std::string> args(argv + 1, argv + argc);
  return zorv::zorvctl::run(args, std::cout, std::cerr);
}
