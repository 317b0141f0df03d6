// Adding one message by its raw bytes, converted on the calling thread:
// the mailbox tests' way in; an export converts on its pipeline's threads.
#pragma once

#include <string_view>

#include "export/mailbox.h"

namespace neb {

/// Converts one message's bytes and adds them; the temporary result is
/// made with the first message. False on failure, with error and
/// error_path set.
bool MailboxAdd(Mailbox& box, std::string_view raw);

}  // namespace neb
