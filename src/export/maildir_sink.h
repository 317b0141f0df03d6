// The Maildir format: one file per message, each written in tmp/ and renamed
// into cur/ with its flags, the whole folder flushed with one call.
#pragma once

#include "export/mailbox.h"

namespace neb {

extern const Sink kMaildirSink;

}  // namespace neb
