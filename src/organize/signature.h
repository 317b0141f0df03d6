// The signature message at the top of every output file: dated now, from
// the system's author, with the title as its subject.
#pragma once

#include <string>
#include <string_view>

#include "organize/copy_buffer.h"
#include "platform/files.h"

namespace neb {

/// The author's CompuServe user ID on the signature's From line.
inline constexpr std::string_view SignatureUserId = "76711,1060";

/// MM/DD/YY to DD-Mon-YY.
std::string CisDate(std::string_view date);

/// The signature message's bytes for the given today and now texts.
std::string SignatureText(std::string_view today, std::string_view now);

/// Appends the signature message to the empty buffer and flushes it.
void WriteSignature(CopyBuffer& b, platform::File& out);

}  // namespace neb
