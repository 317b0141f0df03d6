/*
 * Checks how message text in code page 437 becomes HTML and how the result is read back. The small
 * tests fix single steps with literal input and output: conversation keys, escaping, splitting
 * into words. Two more place words and special bytes at many offsets, because mistakes in a block
 * scan hide at the edges. The last sends a whole message through writing, reading and word
 * collection.
 */
#include "export/html_text.h"
#include "export/html_text_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace neb {
namespace {

TEST(ConversationKeyTest, PrefixesCaseAndBlanksDoNotCount) {
  struct Case {
    const char* subject;
    const char* key;
  };
  // Prefixes are stripped repeatedly, with or without blanks between them, so a subject made of
  // nothing else gives the empty key.
  const Case cases[] = {
      {"Modem settings", "modem settings"},
      {"Re: Modem settings", "modem settings"},
      {"RE:Modem settings", "modem settings"},
      {"  re:  fwd: FW:Re:  Modem Settings  ", "modem settings"},
      {"Fwd: Re: Fw: modem settings", "modem settings"},
      {"Re: Re: Re:", ""},
      {"\tRe:\tModem\t", "modem"},
      {"Modem settings Re: later", "modem settings re: later"},  // only at the start
      {"Reply needed", "reply needed"},                           // no colon, no prefix
      {"Fwdx: Modem", "fwdx: modem"},
      {"Re[2]: Modem", "re[2]: modem"},
      {"Caf\x82 Re:", "caf\x82 re:"},  // bytes above ASCII keep their case
  };
  for (const Case& c : cases) EXPECT_EQ(ConversationKey(c.subject), c.key) << c.subject;
}

TEST(HtmlTextTest, ArchiveTextIsEscaped) {
  std::string out;
  // CR LF counts as one line end, while each of the two lone CRs gives its own. The control byte
  // 0x01 becomes a glyph.
  AppendEscapedCp437(out, "<script>\"x\" & 'y'</script>\r\n\x82\xC9\x01\r\rend");
  EXPECT_EQ(out,
            "&lt;script&gt;&quot;x&quot; &amp; &#39;y&#39;&lt;/script&gt;\n\u00e9\u2554\u263a\n\nend");
  out.clear();
  AppendEscaped(out, "\"><img src=x onerror=a()>");
  EXPECT_EQ(out, "&quot;&gt;&lt;img src=x onerror=a()&gt;");
}

TEST(HtmlTextTest, WordsAreWholeAndLowerCase) {
  std::vector<std::string> words;
  // The literal is split before 5 because a hex escape takes in every hex digit that follows it.
  // Box-drawing bytes and the currency sign 0x9C separate words as a blank does.
  AddWords(words, "Caf\x82, ZANZIBAR-bound \xC9\xCD x2 \x9C" "5");
  EXPECT_EQ(words, (std::vector<std::string>{"caf\u00e9", "zanzibar", "bound", "x2", "5"}));
  EXPECT_EQ(WordPiece("zanzibar"), "za");
  EXPECT_EQ(WordPiece("\u00e9t\u00e9"), "_t");
  EXPECT_EQ(WordPiece("x"), "x");
}

// Long texts are scanned sixteen bytes at a time: words and entities at
// and across the edges of those blocks, and bytes above ASCII among them.
TEST(HtmlTextTest, LongTextsKeepTheirWordsAndEntities) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // With F at byte 15 and G at 16, the first word crosses a block edge; the second row starts a
  // word at byte 15; the third fills one block exactly and leaves its blank to the next.
  const Case cases[] = {
      {"0123456789abcdeFGHIJ klm", {"0123456789abcdefghij", "klm"}},
      {std::string(15, ' ') + "Ab-" + std::string(20, '.') + "Z", {"ab", "z"}},
      {"abcdefghijklmnop qr", {"abcdefghijklmnop", "qr"}},
      {std::string(40, 'Q') + "!", {std::string(40, 'q')}},
      {"xxxxxxxxxxxxxx\x82" "abcdefghijklmnopq r", {"xxxxxxxxxxxxxx\u00e9abcdefghijklmnopq", "r"}},
      {std::string(15, ' ') + "abcdefghijklmnopqrst\x82uvw !" + std::string(16, '#'),
       {"abcdefghijklmnopqrst\u00e9uvw"}},
      {std::string(33, '-'), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    AddWords(words, c.text);
    EXPECT_EQ(words, c.words) << c.text;
  }
  std::string out;
  AppendEscapedCp437(out, "a plain run of text<<then & more of it'and \x82 \"end\" of it all");
  EXPECT_EQ(out, "a plain run of text&lt;&lt;then &amp; more of it&#39;and \u00e9 &quot;end&quot; of it all");
  out.clear();
  // This input is UTF-8 already, so multi-byte characters, the tab and even 0x01 pass unchanged.
  AppendEscaped(out, "Caf\u00e9 owners' group <list> & friends, \"the \u2554 club\"\t\x01");
  EXPECT_EQ(out, "Caf\u00e9 owners&#39; group &lt;list&gt; &amp; friends, &quot;the \u2554 club&quot;\t\x01");
}

// Texts are scanned sixteen bytes at a time, the last ones by the sixteen
// that end the text: a byte to escape is found wherever it stands.
TEST(HtmlTextTest, EveryPlaceOfAnEntityByteIsFound) {
  for (size_t n = 1; n <= 40; ++n) {
    for (size_t at = 0; at < n; ++at) {
      for (const char special : {'<', '\x82'}) {
        std::string text(n, 'a');
        text[at] = special;
        const std::string entity = special == '<' ? "&lt;" : "\u00e9";
        const std::string want = std::string(at, 'a') + entity + std::string(n - at - 1, 'a');
        std::string out = "x";
        AppendEscapedCp437(out, text);
        EXPECT_EQ(out, "x" + want) << n << " " << at;
        // A lone 0x82 is not valid UTF-8, so AppendEscaped is tried with the other byte only.
        if (special != '<') continue;
        out = "x";
        AppendEscaped(out, text);
        EXPECT_EQ(out, "x" + want) << n << " " << at;
      }
    }
  }
}

TEST(HtmlTextTest, MessageReadsBackAsWritten) {
  const std::string raw =
      "Date:  15-Mar-93 14:23 EST\r\nFrom:!`Ann Lee [71234,567]\r\nSubj:  Re: <Hi>\r\n\r\nBody & more.\r\n";
  std::string out;
  EXPECT_TRUE(AppendHtmlMessage(out, raw));
  HtmlMessage m;
  ASSERT_TRUE(ReadHtmlMessage(out, m));
  EXPECT_TRUE(m.marked);
  // Months are counted through the years with January as 0, so March 1993 is 23916 + 2 = 23918.
  EXPECT_EQ(m.month, 1993 * 12 + 2);
  EXPECT_EQ(m.date, "1993-03-15 14:23 EST");
  EXPECT_EQ(m.sender, "Ann Lee");
  EXPECT_EQ(m.address, "71234.567@compuserve.com");
  EXPECT_EQ(m.subject, "Re: <Hi>");
  EXPECT_EQ(m.conversation, "<hi>");
  // A message short of a single byte must be refused, not read in part.
  EXPECT_FALSE(ReadHtmlMessage(out.substr(0, out.size() - 1), m));
  std::string page;
  WordList words;
  AppendEscapedHeadAndBody(page, raw, "|", &words);
  EXPECT_EQ(page, "Date:  15-Mar-93 14:23 EST\nFrom:!`Ann Lee [71234,567]\nSubj:  Re: &lt;Hi&gt;|Body &amp; more.\n");
  std::vector<std::string> found;
  // Spans are positions in words.text, not strings. The subject's words come before the sender's,
  // and the date line gives none.
  for (const auto& [at, size] : words.spans) found.push_back(words.text.substr(at, size));
  EXPECT_EQ(found, (std::vector<std::string>{"re", "hi", "ann", "lee", "71234", "567", "body", "more"}));
}

}  // namespace
}  // namespace neb
