// Text forms of the web archive: HTML escaping of code page 437 and UTF-8
// text, the conversation key of a subject, the words search finds, and one
// message prepared for the pages on a conversion thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace neb {

/// Appends UTF-8 `text` with &, <, >, " and ' written as entities.
void AppendEscaped(std::string& out, std::string_view text);

/// Words in one buffer, each a span of it: no string of its own to make,
/// move or free, since every word of every body passes here.
struct WordList {
  std::string text;
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // start and size in text
};

/// The name of the index piece that holds `word`: its first two
/// characters, each an ASCII letter or digit or "_" for any other.
std::string WordPiece(std::string_view word);

/// One message as the web archive needs it, read back from its prepared
/// form: views into those bytes. Texts are UTF-8, not escaped. The header
/// lines and the body are not kept: the pages read them again from the
/// input, so they are not held or copied while every message comes in.
struct HtmlMessage {
  bool marked = false;
  int month = -1;          // year * 12 + month - 1 of the Date line; -1 without a date
  int64_t instant = 0;     // seconds since 1970, UTC
  int64_t size = 0;        // bytes in the file
  std::string_view digest;   // as in the Message-ID of the mail formats
  std::string_view date;     // "1993-03-15 14:23 EST", or the Date line as written
  std::string_view sender;   // the name, or the address when there is none
  std::string_view address;
  std::string_view subject;
  std::string_view conversation;  // the subject's conversation key
};

/// Prepares one message (its bytes, from its Date line on) and appends it
/// to `out` in a form that ReadHtmlMessage reads back; true when marked.
bool AppendHtmlMessage(std::string& out, std::string_view raw);

/// Appends the Date, From and Subj lines of message `raw` as escaped HTML
/// (code page 437 shown as the mail formats show it), then `between`, then
/// its body, escaped the same way. With `words`, adds the words of its
/// subject, From line and body to them, the words search finds it by.
void AppendEscapedHeadAndBody(std::string& out, std::string_view raw, std::string_view between,
                              WordList* words = nullptr);

/// Reads one message that AppendHtmlMessage wrote; `m` views `bytes`.
/// False on bytes it did not write.
bool ReadHtmlMessage(std::string_view bytes, HtmlMessage& m);

}  // namespace neb
