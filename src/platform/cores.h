// How many cores the process may really run threads on: the cores of its
// affinity mask, fewer where its control group's CPU limit allows less. The
// figure is read once, as the phases ask for it at every step they share out.
#pragma once

namespace neb::platform {

/// The cores counted when first asked, at least 1.
unsigned CoreCount();

}  // namespace neb::platform
