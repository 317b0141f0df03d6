// The mbox format: one file in the mboxrd form, written through a large
// buffer while the disk starts on what is already written.
#pragma once

#include "export/mailbox.h"

namespace neb {

extern const Sink kMboxSink;

}  // namespace neb
