/*
 * Checks the ordered writer against a file kept in memory. The fixture hands in lettered pieces
 * and keeps a copy of each; the writer passes them to WriteToMemory on a pool thread, and the
 * tests compare the file with the joined copies or with a prefix of them. File and write counts
 * are looked at only after OrderedWriterWait with nothing pending or OrderedWriterFinish, when
 * that thread has no more to write. The last test writes in line, so it can look after every
 * piece.
 */
#include "platform/ordered_writes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace neb::platform {
namespace {

/// A file in memory whose write number FailAt (from 1) takes only half a
/// piece, and every write it was asked for.
struct MemoryFile {
  std::mutex Lock;
  std::string Bytes;
  size_t FailAt = 0;  // 0: none fails
  int Code = 0;       // that write's code; 0: a short write
  std::vector<int> Pieces;  // pieces per write
};

int64_t WriteToMemory(void* context, int64_t pos, const iovec* pieces, int count, int* code) {
  auto& f = *static_cast<MemoryFile*>(context);
  std::lock_guard<std::mutex> hold(f.Lock);
  // Noted before anything can fail, so the list's size is this write's number from 1, which FailAt
  // is compared with.
  f.Pieces.push_back(count);
  // A piece out of order or after a gap shows here: its position is not the file's present length.
  if (static_cast<int64_t>(f.Bytes.size()) != pos) return *code = 9, 0;  // not end to end
  int64_t done = 0;
  *code = 0;
  for (int k = 0; k < count; ++k) {
    const bool fails = f.Pieces.size() == f.FailAt;
    const size_t n = fails ? pieces[k].iov_len / 2 : pieces[k].iov_len;
    f.Bytes.append(static_cast<const char*>(pieces[k].iov_base), n);
    done += static_cast<int64_t>(n);
    if (n < pieces[k].iov_len) {
      *code = f.Code;
      break;
    }
  }
  return done;
}

class OrderedWritesTest : public ::testing::Test {
 protected:
  OrderedWriter* Start(size_t batch, size_t gathered) {
    OrderedWrites how;
    how.Write = WriteToMemory;
    how.Context = &file_;
    how.Batch = batch;
    how.MostGathered = gathered;
    return OrderedWriterStart(pool_, how);
  }
  /// Hands in `count` pieces of `size` bytes each, end to end.
  void HandInPieces(OrderedWriter& w, int count, size_t size) {
    for (int k = 0; k < count; ++k) {
      // Neighbouring pieces get different letters, so two swapped ones would make the file differ
      // from Joined().
      pieces_.push_back(std::string(size, static_cast<char>('a' + k % 26)));
      const std::string& p = pieces_.back();
      OrderedWriterHandIn(w, static_cast<int64_t>(k * size),
                          reinterpret_cast<const uint8_t*>(p.data()), static_cast<int64_t>(size));
    }
  }
  std::string Joined() const {
    std::string all;
    for (const std::string& p : pieces_) all += p;
    return all;
  }

  Pool pool_{2};
  MemoryFile file_;
  // A deque, since push_back leaves the strings already in it where they are; a vector that grows
  // would move them under the writer.
  std::deque<std::string> pieces_;  // stay put while written
};

TEST_F(OrderedWritesTest, PiecesReachTheFileInTheOrderHandedIn) {
  for (size_t batch : {1, 8}) {
    SCOPED_TRACE(batch);
    file_.Bytes.clear();
    pieces_.clear();
    OrderedWriter* w = Start(batch, 64);
    ASSERT_NE(w, nullptr);
    HandInPieces(*w, 100, 37);
    const OrderedResult r = OrderedWriterFinish(w);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(file_.Bytes, Joined());
    EXPECT_EQ(r.HandedIn, 3700);
    EXPECT_EQ(r.Written, 3700);
    EXPECT_FALSE(r.Failed);
  }
}

TEST_F(OrderedWritesTest, AWaitWritesWhatIsHandedInWithoutWaitingForABatch) {
  OrderedWriter* w = Start(8, 64);
  ASSERT_NE(w, nullptr);
  HandInPieces(*w, 3, 10);
  // Three pieces are short of the batch of 8, so it is the wait that must get them written.
  OrderedWriterWait(*w, 0);
  EXPECT_EQ(file_.Bytes, Joined());
  OrderedWriterFinish(w);
}

TEST_F(OrderedWritesTest, NoWriteTakesMoreThanItsMostPieces) {
  OrderedWriter* w = Start(1, 1);
  ASSERT_NE(w, nullptr);
  HandInPieces(*w, 20, 5);
  OrderedWriterFinish(w);
  for (int n : file_.Pieces) EXPECT_EQ(n, 1);
  EXPECT_EQ(file_.Bytes, Joined());
}

TEST_F(OrderedWritesTest, AfterAFailedOrShortWriteNothingMoreIsWritten) {
  struct Case {
    int code;
  };
  for (const Case c : {Case{0}, Case{5}}) {
    SCOPED_TRACE(c.code);
    file_.Bytes.clear();
    file_.FailAt = 3;
    // FailAt counts from the start of this list, so the second case needs it empty to fail at its
    // own third write.
    file_.Pieces.clear();
    file_.Code = c.code;
    pieces_.clear();
    OrderedWriter* w = Start(1, 1);
    ASSERT_NE(w, nullptr);
    HandInPieces(*w, 10, 100);
    OrderedWriterWait(*w, 0);
    EXPECT_TRUE(OrderedWriterFailed(*w));
    HandInPieces(*w, 5, 100);  // dropped: a hole would follow the failure
    const OrderedResult r = OrderedWriterFinish(w);
    EXPECT_TRUE(r.Failed);
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.HandedIn, 1500);
    // Two whole pieces and half of the third: 100 + 100 + 50. The 1500 handed in counts the
    // dropped ones too.
    EXPECT_EQ(r.Written, 250);
    EXPECT_EQ(file_.Bytes, Joined().substr(0, 250));
  }
}

TEST(OrderedWritesOneCoreTest, MadeForOneCoreThePoolGivesNoWriterUnlessWritesGoInLine) {
  Pool pool(1);
  MemoryFile file;
  file.FailAt = 3;
  OrderedWrites how;
  how.Write = WriteToMemory;
  how.Context = &file;
  EXPECT_EQ(OrderedWriterStart(pool, how), nullptr);
  how.InLine = true;
  OrderedWriter* w = OrderedWriterStart(pool, how);
  ASSERT_NE(w, nullptr);
  const std::string piece(10, 'p');
  for (int k = 0; k < 5; ++k) {
    OrderedWriterHandIn(*w, k * 10, reinterpret_cast<const uint8_t*>(piece.data()), 10);
    // Written at once, on this thread; nothing after the short third.
    EXPECT_EQ(file.Bytes.size(), k < 2 ? 10u * (k + 1) : 25u);
    EXPECT_EQ(OrderedWriterFailed(*w), k >= 2);
  }
  const OrderedResult r = OrderedWriterFinish(w);
  EXPECT_EQ(r.HandedIn, 50);
  EXPECT_EQ(r.Written, 25);
  // The fourth and fifth pieces count as handed in but never reach the write function.
  EXPECT_EQ(file.Pieces.size(), 3u);
  EXPECT_EQ(pool.ThreadsStarted(), 0u);
}

}  // namespace
}  // namespace neb::platform
