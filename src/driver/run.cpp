// The run sequence (stub until the phases land).
#include "driver/run.h"

namespace neb {

int RunNeb(const std::vector<std::string>&) { return 0; }

}  // namespace neb
