// Escaping goes through one table of 256 ready sequences, as the mail
// formats' conversion does, so plain runs of a body are copied whole.
#include "export/html_text.h"
#include "export/html_text_internal.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "export/mail_text.h"
#include "export/message.h"

namespace neb {

namespace {

struct EscapeTable {
  uint8_t length[256];
  char bytes[256][8];
};

constexpr void Put(EscapeTable& t, int byte, std::string_view seq) {
  const auto b = static_cast<uint8_t>(byte);
  for (size_t i = 0; i < seq.size(); ++i) t.bytes[b][i] = seq[i];
  t.length[b] = static_cast<uint8_t>(seq.size());
}

// Code page 437 to escaped UTF-8; line ends are handled apart.
constexpr EscapeTable BuildTable() {
  EscapeTable t{};
  for (int b = 0; b < 256; ++b) Put(t, b, Utf8Of(static_cast<unsigned char>(b)));
  Put(t, '&', "&amp;");
  Put(t, '<', "&lt;");
  Put(t, '>', "&gt;");
  Put(t, '"', "&quot;");
  Put(t, '\'', "&#39;");
  return t;
}

constexpr EscapeTable kTable = BuildTable();

constexpr const EscapeTable& Table() { return kTable; }

bool NeedsEscape(char c) { return c == '&' || c == '<' || c == '>' || c == '"' || c == '\''; }

// How many bytes from `p` are printable ASCII that needs no entity, found
// sixteen at a time so a body's plain runs are scanned once.
#if defined(__SSE2__)
// A bit for each of the sixteen bytes at `p` that is not printable ASCII
// or needs an entity.
unsigned HtmlSpecialMask(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i plain = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(0x1F)),
                                      _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x7F)));
  __m128i entity = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('&'));
  entity = _mm_or_si128(entity, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('<')));
  entity = _mm_or_si128(entity, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('>')));
  entity = _mm_or_si128(entity, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')));
  entity = _mm_or_si128(entity, _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\'')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_andnot_si128(entity, plain))) ^ 0xFFFFu;
}
#endif

size_t FindHtmlSpecialByte(const char* p, size_t n) {
  size_t k = 0;
#if defined(__SSE2__)
  for (; k + 16 <= n; k += 16)
    if (const unsigned mask = HtmlSpecialMask(p + k)) return k + static_cast<size_t>(std::countr_zero(mask));
  // The last bytes by the sixteen that end the text, those seen already
  // shifted out: the texts of tables and listings are mostly short.
  if (k < n && n >= 16) {
    const unsigned mask = HtmlSpecialMask(p + n - 16) >> (16 - (n - k));
    return mask != 0 ? k + static_cast<size_t>(std::countr_zero(mask)) : n;
  }
#endif
  while (k < n && p[k] >= 0x20 && p[k] < 0x7F && !NeedsEscape(p[k])) ++k;
  return k;
}

constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool IsAsciiWordChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The letters among code page 437's upper half, the ones a browser counts
// as letters too (accented Latin, ª º, the Greek letters and µ).
constexpr bool IsCp437Letter(unsigned char b) {
  return (b >= 0x80 && b <= 0x9A) || b == 0x9F || (b >= 0xA0 && b <= 0xA7) ||
         (b >= 0xE0 && b <= 0xEB) || b == 0xED || b == 0xEE;
}

constexpr bool IsWordByte(unsigned char b) { return b < 0x80 ? IsAsciiWordChar(b) : IsCp437Letter(b); }

size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool StartsWithLetters(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lower(s[i]) != prefix[i]) return false;
  return true;
}

std::string Utf8(std::string_view cp437) {
  std::string out;
  AppendUtf8(out, cp437);
  return out;
}

void AppendTwo(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// "1993-03-15 14:23", with the zone's name as the line gives it.
std::string DateText(const MailDate& d, std::string_view date_line) {
  std::string out = std::to_string(d.year) + "-";
  AppendTwo(out, d.month);
  out += '-';
  AppendTwo(out, d.day);
  out += ' ';
  AppendTwo(out, d.hour);
  out += ':';
  AppendTwo(out, d.minute);
  if (d.zone_known) {
    std::string_view rest = TrimBlanks(date_line);
    for (int word = 0; word < 2; ++word) {
      const size_t blank = rest.find_first_of(" \t");
      rest = blank == std::string_view::npos ? std::string_view() : TrimBlanks(rest.substr(blank));
    }
    const size_t end = rest.find_first_of(" \t");
    out += ' ';
    for (char c : rest.substr(0, end)) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  return out;
}

constexpr char kSep = '\0';  // no converted text holds a NUL: it shows as a glyph

void AppendField(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back(kSep);
}

bool TakeField(std::string_view& rest, std::string_view& field) {
  const size_t end = rest.find(kSep);
  if (end == std::string_view::npos) return false;
  field = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return true;
}

bool TakeNumber(std::string_view& rest, int64_t& value) {
  std::string_view field;
  if (!TakeField(rest, field) || field.empty()) return false;
  bool negative = field.front() == '-';
  if (negative) field.remove_prefix(1);
  value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  return true;
}


// What each byte is to a word: 0 none, else the ASCII byte in lower case,
// or 1 for a letter above ASCII, written as its UTF-8.
constexpr auto kWordByte = [] {
  std::array<char, 256> t{};
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    if (IsWordByte(c)) t[c] = c < 0x80 ? Lower(static_cast<char>(c)) : '\1';
  }
  return t;
}();

// Writes the words of a text into room made for them ahead: `at` is where
// the next byte goes, and each word ends up a span of the list.
struct WordWriter {
  WordList& list;
  char* text;
  size_t at;
  bool in_word = false;
  size_t word_start = 0;

  void EndWord(size_t end) {
    list.spans.emplace_back(static_cast<uint32_t>(word_start), static_cast<uint32_t>(end - word_start));
    in_word = false;
  }

  void Step(unsigned char b) {
    const char c = kWordByte[b];
    if (c == 0) {
      if (in_word) EndWord(at);
      return;
    }
    if (!in_word) {
      in_word = true;
      word_start = at;
    }
    if (c != '\1') {
      text[at++] = c;
    } else {
      const std::string_view utf8 = Utf8Of(b);
      std::memcpy(text + at, utf8.data(), utf8.size());
      at += utf8.size();
    }
  }

#if defined(__SSE2__)
  // Sixteen ASCII bytes go out in lower case whole, the bytes between words
  // with them; the spans mark the words among them. False for a block with
  // a byte above ASCII, which goes byte by byte.
  bool StepSixteen(const char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(bytes) != 0) return false;
    const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('A' - 1)),
                                        _mm_cmplt_epi8(bytes, _mm_set1_epi8('Z' + 1)));
    const __m128i lower = _mm_add_epi8(bytes, _mm_and_si128(upper, _mm_set1_epi8(0x20)));
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)),
                                         _mm_cmplt_epi8(lower, _mm_set1_epi8('z' + 1)));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)),
                                        _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(text + at), lower);
    MarkWords(static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(letter, digit))));
    at += 16;
    return true;
  }
#endif

  // The spans of the words among the sixteen bytes at `at`, one bit a byte
  // in `word`: a word open before goes on, and one that reaches the end
  // stays open.
  void MarkWords(uint32_t word) {
    if (in_word) {
      const auto run = static_cast<unsigned>(std::countr_one(word));
      if (run == 16) return;
      EndWord(at + run);
      word &= ~((1u << run) - 1);
    }
    while (word != 0) {
      const auto first = static_cast<unsigned>(std::countr_zero(word));
      const auto run = static_cast<unsigned>(std::countr_one(word >> first));
      word_start = at + first;
      if (first + run == 16) {
        in_word = true;
        return;
      }
      EndWord(at + first + run);
      word &= ~(((1u << run) - 1) << first);
    }
  }
};


void CollectWords(WordList& list, std::string_view cp437) {
  // Room for the longest the words can be, trimmed at the end.
  const size_t base = list.text.size();
  list.text.resize(base + 3 * cp437.size());
  WordWriter w{list, list.text.data(), base};
  const size_t n = cp437.size();
  const char* const p = cp437.data();
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16)
    if (!w.StepSixteen(p + i))
      for (size_t k = i; k < i + 16; ++k) w.Step(static_cast<unsigned char>(p[k]));
#endif
  for (; i < n; ++i) w.Step(static_cast<unsigned char>(p[i]));
  if (w.in_word) w.EndWord(w.at);
  list.text.resize(w.at);
}

/// Appends `text` to out: runs of printable ASCII that need no entity go out
/// whole, and each other byte through special(out, text, pos), which returns
/// the position after what it consumed.
template <typename Special>
void AppendInRuns(std::string& out, std::string_view text, const Special& special) {
  const char* p = text.data();
  const size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    const size_t run = FindHtmlSpecialByte(p + pos, n - pos);
    out.append(p + pos, run);
    pos += run;
    if (pos < n) pos = special(out, text, pos);
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  const EscapeTable& t = Table();
  // Only the five entity bytes change; every other byte stays as it is.
  AppendInRuns(out, text, [&t](std::string& to, std::string_view in, size_t pos) {
    const auto b = static_cast<uint8_t>(in[pos]);
    if (NeedsEscape(in[pos]))
      to.append(t.bytes[b], t.length[b]);
    else
      to.push_back(in[pos]);
    return pos + 1;
  });
}

void AppendEscapedCp437(std::string& out, std::string_view text) {
  const EscapeTable& t = Table();
  AppendInRuns(out, text, [&t](std::string& to, std::string_view in, size_t pos) {
    const char c = in[pos];
    if (c == '\r' || c == '\n') {
      to.push_back('\n');
      return pos + (c == '\r' && pos + 1 < in.size() && in[pos + 1] == '\n' ? 2 : 1);
    }
    const auto b = static_cast<uint8_t>(c);
    to.append(t.bytes[b], t.length[b]);
    return pos + 1;
  });
}

std::string ConversationKey(std::string_view subject) {
  std::string_view s = TrimBlanks(subject);
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view prefix : {"re:", "fwd:", "fw:"}) {
      if (StartsWithLetters(s, prefix)) {
        s = TrimBlanks(s.substr(prefix.size()));
        cut = true;
      }
    }
  }
  std::string key(s);
  for (char& c : key) c = Lower(c);
  return key;
}

void AddWords(std::vector<std::string>& words, std::string_view cp437) {
  WordList list;
  CollectWords(list, cp437);
  for (const auto& [at, size] : list.spans) words.push_back(list.text.substr(at, size));
}

std::string WordPiece(std::string_view word) {
  std::string piece;
  size_t i = 0;
  while (i < word.size() && piece.size() < 2) {
    const auto c = static_cast<unsigned char>(word[i]);
    piece.push_back(IsAsciiWordChar(c) ? Lower(static_cast<char>(c)) : '_');
    i += SequenceLength(c);
  }
  return piece;
}

bool AppendHtmlMessage(std::string& out, std::string_view raw) {
  const CisMessage m = SplitCisMessage(raw);
  MailDate date;
  const bool dated = ParseCisDate(m.date_text, &date);
  const MailAddress from = CisAddress(m);
  std::string name = Utf8(TrimBlanks(m.name));
  if (name.empty()) name = from.made_up ? Utf8(TrimBlanks(m.from_text)) : from.address;
  const std::string subject = Utf8(m.subject);

  AppendField(out, m.marked ? "M" : "-");
  AppendField(out, dated ? std::to_string(date.year * 12 + date.month - 1) : "-1");
  AppendField(out, std::to_string(dated ? SecondsSince1970(date) : 0));
  AppendField(out, std::to_string(raw.size()));
  AppendDigest128(out, raw);
  out.push_back(kSep);
  AppendField(out, dated ? DateText(date, m.date_text) : Utf8(m.date_text));
  AppendField(out, name);
  AppendField(out, from.address);
  AppendField(out, subject);
  AppendField(out, ConversationKey(subject));
  return m.marked;
}

void AppendEscapedHeadAndBody(std::string& out, std::string_view raw, std::string_view between,
                              WordList* words) {
  const CisMessage m = SplitCisMessage(raw);
  if (words) {
    CollectWords(*words, m.subject);
    CollectWords(*words, m.from_text);
    CollectWords(*words, m.body);
  }
  std::string_view rest = raw;
  for (int line = 0; line < 3; ++line) {
    AppendEscapedCp437(out, TakeMessageLine(rest));
    if (line < 2) out.push_back('\n');
  }
  out += between;
  AppendEscapedCp437(out, m.body);
}

bool ReadHtmlMessage(std::string_view bytes, HtmlMessage& m) {
  std::string_view rest = bytes;
  std::string_view field;
  int64_t month = 0;
  if (!TakeField(rest, field)) return false;
  m.marked = field == "M";
  if (!TakeNumber(rest, month) || !TakeNumber(rest, m.instant) || !TakeNumber(rest, m.size))
    return false;
  m.month = static_cast<int>(month);
  std::string_view* texts[] = {&m.digest, &m.date, &m.sender, &m.address, &m.subject, &m.conversation};
  for (std::string_view* text : texts)
    if (!TakeField(rest, *text)) return false;
  return rest.empty();
}

}  // namespace neb
