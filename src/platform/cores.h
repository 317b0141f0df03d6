// How many cores the process may run threads on. The figure is read once:
// the standard library reads a system file each time it is asked, and the
// phases ask for it at every step they share out.
#pragma once

namespace neb::platform {

/// The cores online when first asked, at least 1.
unsigned CoreCount();

}  // namespace neb::platform
