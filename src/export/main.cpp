// The entry point of neb-export.
#include <string>
#include <vector>

#include "export/export.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return neb::RunExport(args);
}
