// The entry point: hands the command line to the run sequence.
#include <string>
#include <vector>

#include "driver/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> params(argv + 1, argv + argc);
  return neb::RunNeb(params);
}
