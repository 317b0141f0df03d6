// Console output: standard output, buffered here and written with write(2).
// On a UTF-8 terminal each byte from 0x80 up of the system's own text is
// shown as its code page 437 character in UTF-8; elsewhere the bytes go out
// unchanged. Host file names, marked in the text, show on a terminal as
// their own characters, and their control bytes never reach it raw.
#include "platform/screen.h"
#include "platform/screen_internal.h"

#include <errno.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/code_page.h"
#include "platform/error_codes.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/syscalls.h"

namespace neb::platform {
namespace {

using code_page::kUtf8;

// How a destination shows text: a terminal or not, a UTF-8 one or not.
struct Style {
  bool terminal;
  bool utf8;
};

// Length of the UTF-8 character at the start of `s` when it is a valid one
// and no control (C0, DEL, C1); 0 otherwise.
size_t ShownCharLength(std::string_view s) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = at(0);
  if (b < 0x80) return b >= 0x20 && b != 0x7F ? 1 : 0;
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    if (b == 0xC2) low = 0xA0;  // U+0080 to U+009F are the C1 controls
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) low = 0xA0;   // no overlong forms
    if (b == 0xED) high = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || at(1) < low || at(1) > high) return 0;
  for (size_t i = 2; i < n; ++i)
    if (at(i) < 0x80 || at(i) > 0xBF) return 0;
  return n;
}

// Puts the bytes `bytes` show as in `style` through `put`, a name's bytes
// where `in_name`; the marks toggle `in_name` and never go out. No heap, so
// that it serves on the out-of-memory stop too.
template <typename Put>
void Render(std::string_view bytes, Style style, bool& in_name, Put put) {
  while (!bytes.empty()) {
    if (bytes[0] == kNameMark) {
      in_name = !in_name;
      bytes.remove_prefix(1);
      continue;
    }
    const auto b = static_cast<unsigned char>(bytes[0]);
    size_t take = 1;
    if (!style.terminal || (!in_name && !style.utf8)) {
      // Bytes as they are, up to the next mark.
      take = std::min(bytes.size(), bytes.find(kNameMark));
      put(bytes.data(), take);
    } else if (!in_name) {
      put(kUtf8.bytes[b], kUtf8.length[b]);
    } else if (!style.utf8) {
      const bool control = b < 0x20 || b == 0x7F || (b >= 0x80 && b < 0xA0);
      put(control ? "?" : bytes.data(), 1);
    } else if ((take = ShownCharLength(bytes)) > 0) {
      put(bytes.data(), take);
    } else {
      take = 1;
      if (b == 0x7F) {
        put("\xE2\x8C\x82", 3);  // the house glyph of code page 437
      } else if (!ControlGlyph(b).empty()) {
        put(ControlGlyph(b).data(), ControlGlyph(b).size());
      } else {
        put(kUtf8.bytes[b], kUtf8.length[b]);
      }
    }
    bytes.remove_prefix(take);
  }
}

// The locale name that decides the character set, as the C library picks
// it: the first of these variables that is set and not empty.
const char* LocaleName() {
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = getenv(var);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

// True when the name's character set part ("xx_YY.UTF-8@euro") is UTF-8,
// written in any of its usual spellings.
bool NameSaysUtf8(const char* name) {
  const char* dot = strchr(name, '.');
  if (dot == nullptr) return false;
  char folded[8];
  size_t n = 0;
  for (const char* c = dot + 1; *c != '\0' && *c != '@'; ++c) {
    if (*c == '-' || *c == '_') continue;
    if (n == sizeof folded) return false;
    folded[n++] = static_cast<char>(*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c);
  }
  return n == 4 && memcmp(folded, "utf8", 4) == 0;
}

// Asks an installed locale for its character set, without changing the
// process's own C locale, so that character classes elsewhere stay those of
// the "C" locale.
bool InstalledCodesetIsUtf8(const char* name) {
  locale_t loc = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  const char* codeset = nl_langinfo_l(CODESET, loc);
  const bool utf8 = codeset != nullptr &&
                    (strcasecmp(codeset, "UTF-8") == 0 || strcasecmp(codeset, "UTF8") == 0);
  freelocale(loc);
  return utf8;
}

// Writes all of `data` to `fd`; false on an error or a write of nothing. A
// non-blocking descriptor shared with someone else is waited on for room.
bool WriteAll(int fd, const char* data, size_t size) {
  int err = 0;
  WriteFully(fd, data, size, &err, WriteTo::kConsole);
  return err == 0;
}

// Writes `bytes` to `fd` unbuffered, as `style` shows them.
void WriteRendered(int fd, std::string_view bytes, Style style) {
  char chunk[768];
  size_t n = 0;
  bool in_name = false;
  Render(bytes, style, in_name, [&](const char* data, size_t size) {
    while (size > 0) {
      if (n == sizeof chunk) {
        WriteAll(fd, chunk, n);
        n = 0;
      }
      const size_t part = std::min(size, sizeof chunk - n);
      std::memcpy(chunk + n, data, part);
      n += part;
      data += part;
      size -= part;
    }
  });
  if (n > 0) WriteAll(fd, chunk, n);
}

// Puts bytes into the console buffer, flushing it as it fills.
void Buffer(Screen& s, const char* data, size_t size) {
  while (size > 0) {
    if (s.length == sizeof s.buffer) ScreenFlush(s);
    const size_t part = std::min(size, sizeof s.buffer - s.length);
    std::memcpy(s.buffer + s.length, data, part);
    s.length += part;
    data += part;
    size -= part;
  }
}

// Puts bytes into the console buffer as they are, with no conversion.
void Append(Screen& s, const char* data, size_t size) {
  if (size == 0) return;
  if (s.length + size > sizeof s.buffer) ScreenFlush(s);
  std::memcpy(s.buffer + s.length, data, size);
  s.length += size;
  s.line_open = data[size - 1] != '\n';
}

void FlushAtExit(void* screen) { ScreenFlush(*static_cast<Screen*>(screen)); }

bool SameOpenFile(int a, int b) {
  struct stat sa{}, sb{};
  if (Sys().fstat(a, &sa) != 0 || Sys().fstat(b, &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

Screen::~Screen() { DropExitSteps(this); }

void ScreenInit(Screen& s) {
  // Whatever waits in the buffer goes out before a fatal end of the process.
  SetExitStep(ExitStep::kFlushConsole, FlushAtExit, &s);
  s.tty = isatty(s.fd) == 1;
  s.convert = s.tty && LocaleIsUtf8();
}

void ScreenWrite(Screen& s, std::string_view bytes) {
  if (bytes.empty()) return;
  s.line_open = bytes.back() != '\n';
  const bool plain = !s.tty && !s.in_name && bytes.find(kNameMark) == std::string_view::npos;
  if (plain) {
    if (s.length + bytes.size() > sizeof s.buffer) {
      ScreenFlush(s);
      if (bytes.size() >= Screen::kFlushAt) {  // large block: straight through
        if (!WriteAll(s.fd, bytes.data(), bytes.size())) SetIOResult(kWriteFault);
        return;
      }
    }
    std::memcpy(s.buffer + s.length, bytes.data(), bytes.size());
    s.length += bytes.size();
  } else {
    Render(bytes, Style{s.tty, s.convert}, s.in_name,
           [&s](const char* data, size_t size) { Buffer(s, data, size); });
  }
  if (s.length >= Screen::kFlushAt) ScreenFlush(s);
}

void ScreenFlush(Screen& s) {
  if (s.length == 0) return;
  const size_t size = s.length;
  s.length = 0;  // what failed to go out is dropped, not retried
  if (!WriteAll(s.fd, s.buffer, size)) SetIOResult(kWriteFault);
}

void ScreenOpen(Screen& s, int fd) {
  SetExitStep(ExitStep::kFlushConsole, FlushAtExit, &s);
  ScreenFlush(s);  // what is waiting belongs to the old destination
  s.fd = fd;
  s.tty = isatty(fd) == 1;
  s.convert = false;
  s.line_open = false;
  s.in_name = false;
}

std::string MarkedName(std::string_view name) {
  std::string marked;
  marked.reserve(name.size() + 2);
  marked.push_back(kNameMark);
  marked.append(name);
  marked.push_back(kNameMark);
  return marked;
}

bool LocaleIsUtf8() {
  const char* name = LocaleName();
  if (name == nullptr) return false;
  // The name alone decides where it says so: a locale that names UTF-8 but
  // is not installed still means a UTF-8 terminal.
  if (NameSaysUtf8(name)) return true;
  return InstalledCodesetIsUtf8(name);
}

bool ScreenIsTerminal(const Screen& s) { return s.tty; }

void ScreenWriteKey(Screen& s, uint8_t key) {
  if (key == static_cast<uint8_t>(kNameMark)) return;  // key 0: nothing to show
  if (key >= 0x20 || !s.tty) {
    const char c = static_cast<char>(key);
    ScreenWrite(s, std::string_view(&c, 1));
  } else if (s.convert) {
    const std::string_view glyph = ControlGlyph(key);
    Append(s, glyph.data(), glyph.size());
  }
}

void ScreenLineEnded(Screen& s) {
  s.line_open = false;
  s.side_fd = -1;
}

void ScreenEndLine(Screen& s) {
  if (s.tty && s.line_open) ScreenWrite(s, "\n");
  if (s.side_fd >= 0) {
    WriteAll(s.side_fd, "\n", 1);
    s.side_fd = -1;
  }
}

void ScreenCopyToErrorOutput(const Screen& s, std::string_view line) {
  if (isatty(s.fd) == 1 || SameOpenFile(s.fd, 2)) return;
  const bool terminal = isatty(2) == 1;
  WriteRendered(2, line, Style{terminal, terminal && LocaleIsUtf8()});
  WriteAll(2, "\n", 1);
}

void ScreenShowOnTerminal(Screen& s, int fd, std::string_view bytes) {
  if (bytes.empty()) return;
  WriteRendered(fd, bytes, Style{true, LocaleIsUtf8()});
  s.side_fd = bytes.back() == '\n' ? -1 : fd;
}

void ScreenKeyOnTerminal(Screen& s, int fd, uint8_t key) {
  if (key >= 0x20) {
    const char c = static_cast<char>(key);
    ScreenShowOnTerminal(s, fd, std::string_view(&c, 1));
  } else if (LocaleIsUtf8()) {
    const std::string_view glyph = ControlGlyph(key);
    WriteAll(fd, glyph.data(), glyph.size());
    s.side_fd = fd;
  }
}

}  // namespace neb::platform
