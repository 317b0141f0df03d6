// The one place where a --format name picks its sink: mbox, Maildir or the
// web archive.
#pragma once

#include <string_view>

#include "export/mailbox.h"

namespace neb {

/// The sink that --format=`name` names; null for an unknown name.
const Sink* FindFormat(std::string_view name);

/// The default format, used without --format.
const Sink& DefaultFormat();

/// "mbox, maildir or html", for messages.
std::string_view FormatNames();

}  // namespace neb
