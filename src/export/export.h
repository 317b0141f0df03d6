// The neb-export program: finds a CIS Mail file as neb does, reads every
// message with neb's reader and parser, and writes them to an mbox file, a
// Maildir or a web archive. GNU conventions: --help, --version, errors on
// standard error, exit code 0 on success and 1 on failure.
#pragma once

#include <string>
#include <vector>

#include "platform/pool.h"

namespace neb {

/// Runs the program over its arguments (program name excluded) and returns
/// the exit code; errors that stop it deeper down exit with 1 themselves.
int RunExport(const std::vector<std::string>& args, platform::Pool& pool);

}  // namespace neb
