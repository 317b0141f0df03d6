// The entry point of neb-export.
#include <string>
#include <vector>

#include "export/export.h"
#include "platform/cores.h"
#include "platform/pool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The export's threads, for the cores the process really has.
  neb::platform::Pool pool(neb::platform::CoreCount());
  return neb::RunExport(args, pool);
}
