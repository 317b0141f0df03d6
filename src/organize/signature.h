// The signature message at the top of every output file: dated now, from
// the system's author, with the title as its subject.
#pragma once

#include <string>
#include <string_view>

#include "organize/copy_buffer.h"
#include "platform/files.h"

namespace neb {

/// The signature message's bytes for the given today and now texts.
std::string SignatureText(std::string_view today, std::string_view now);

/// Appends the signature message to the empty buffer and flushes it.
void WriteSignature(CopyBuffer& b, platform::File& out);

}  // namespace neb
