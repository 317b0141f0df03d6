// The run sequence: SetupRun, RunPhases and CleanupRun in a fixed order over
// the objects the run owns.
#pragma once

#include <string>
#include <vector>

namespace neb {

/// Runs NEB with the command line's parameters (program name excluded);
/// returns the exit code of a normal end. Fatal errors exit directly.
int RunNeb(const std::vector<std::string>& params);

}  // namespace neb
