// The web archive's text forms one at a time, for their tests: the escaping
// of code page 437 text, the conversation key of a subject and the words
// of a text, which the prepared messages are built from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "export/html_text.h"

namespace neb {

/// Appends code page 437 `text` as escaped UTF-8, line ends (CR, LF, CR LF)
/// as LF and control bytes as their glyphs, as the mail formats show them.
void AppendEscapedCp437(std::string& out, std::string_view text);

/// The key that groups a subject's messages into a conversation: leading
/// runs of "Re:", "Fwd:" and "Fw:" (blanks around them) and outer blanks
/// left out, ASCII letters in lower case.
std::string ConversationKey(std::string_view subject);

/// Appends to `words` each word of code page 437 `text`, in UTF-8: runs of
/// ASCII letters and digits and of the other letters code page 437 has,
/// ASCII letters in lower case. Search splits typed text the same way.
void AddWords(std::vector<std::string>& words, std::string_view cp437);

}  // namespace neb
