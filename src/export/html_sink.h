// The web archive format: a folder of static pages (an index with a chart of
// messages per month, month pages, conversations, senders) and a search
// index in script files that the pages load in pieces, also from file://.
#pragma once

#include "export/mailbox.h"

namespace neb {

extern const Sink kHtmlSink;

}  // namespace neb
