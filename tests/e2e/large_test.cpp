// End-to-end: a generated archive of 100,000 messages (a tenth of them
// repeated) goes through the whole run; table, index and output come out
// right.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "harness.h"

namespace neb::e2e {
namespace {

constexpr int kDistinct = 100000;

std::string Message(int n) {
  char head[160];
  // Subjects are numbered in a scrambled order, so the sort has work to do.
  const int subject = static_cast<int>((static_cast<long long>(n) * 7919) % kDistinct);
  snprintf(head, sizeof head,
           "Date:  %02d-Mar-93 10:%02d EST\r\nFrom:  Sender %d [7%d,%d]\r\nSubj:  Subject %06d\r\n",
           1 + n % 28, n % 60, n, n, n % 97, subject);
  return std::string(head) + "\r\nBody of message " + std::to_string(n) + ".\r\n\r\n";
}

TEST(Large, HundredThousandMessagesWithDuplicates) {
  Scratch s;
  std::string archive;
  archive.reserve(static_cast<size_t>(kDistinct) * 120);
  int repeated = 0;
  for (int n = 0; n < kDistinct; ++n) {
    archive += Message(n);
    if (n % 10 == 3) {
      archive += Message(n);
      ++repeated;
    }
  }
  WriteFile(s.path("big.mes"), archive + "\x1a");
  Result r = RunNeb({"big", "debug"}, {.cwd = s.dir(), .env = {{"SOURCE_DATE_EPOCH", "0"}}});
  ASSERT_EQ(r.exit_code, 0) << r.out.substr(0, 2000);
  const int total = kDistinct + repeated;
  EXPECT_NE(r.out.find("\nfound " + std::to_string(repeated) + " duplicates\n"), std::string::npos);
  EXPECT_EQ(ReadFile(s.path("big.tbl")).size(), static_cast<size_t>(total) * 162);
  EXPECT_NE(ReadFile(s.path("big.dbg")).find("\r\n" + std::to_string(total) + " records\r\n"),
            std::string::npos);
  EXPECT_EQ(ReadFile(s.path("big.ind")).size(), static_cast<size_t>(total) * 52);

  // The output holds every distinct message once, in subject order.
  std::vector<std::string> by_subject(kDistinct);
  for (int n = 0; n < kDistinct; ++n)
    by_subject[static_cast<size_t>((static_cast<long long>(n) * 7919) % kDistinct)] = Message(n);
  std::string want;
  for (const std::string& m : by_subject) want += m;
  const std::string out = ReadFile(s.path("big.001"));
  const std::string sig_end = "\r\n \r\n\r\n";
  const size_t body = out.find(sig_end);
  ASSERT_NE(body, std::string::npos);
  EXPECT_TRUE(out.substr(body + sig_end.size()) == want);
}

}  // namespace
}  // namespace neb::e2e
