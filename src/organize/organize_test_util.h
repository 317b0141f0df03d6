// Test fixture of the organizing tests: a message file written from a list
// of messages, a header table built by hand over it with matching byte
// ranges, the sorted index, and the console captured in a file.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/console.h"
#include "files/filespec.h"
#include "record/header_record.h"
#include "organize/duplicates.h"
#include "organize/message_source.h"
#include "platform/pinned.h"
#include "platform/drives.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/syscalls.h"
#include "platform/test_util.h"
#include "report/test_capture.h"
#include "store/index.h"
#include "store/table.h"
#include "platform/cores.h"
#include "platform/pool.h"

namespace neb::organize_test {

/// 1993-03-05 14:05:09 UTC.
inline constexpr const char* kEpoch = "731340309";

/// One message of a test file.
struct Msg {
  std::string subject = "Hello";
  std::string date = "05-Mar-93";
  std::string time = "14:05:00";
  std::string suffix = "EST";
  std::string from = "John Smith";
  std::string id = "12345,678";
  bool marked = false;
  std::string body = "Hi there.\r\n\r\n";
  int text_size = -1;  // -1: the body's non-blank characters
};

/// The message's bytes: three header lines and the body.
inline std::string MessageBytes(const Msg& m) {
  return "Date:  " + m.date + " " + m.time.substr(0, 5) + " " + m.suffix + "\r\n" +
         "From:  " + m.from + " [" + m.id + "]\r\n" + "Subj:  " + m.subject + "\r\n" + m.body;
}

/// A message of exactly `length` bytes: body of 'x' lines, ending with CR LF
/// unless `line_end` is false.
inline Msg SizedMsg(const std::string& subject, size_t length, bool line_end = true) {
  Msg m;
  m.subject = subject;
  m.body = "";
  size_t head = MessageBytes(m).size();
  size_t tail = line_end ? 2 : 0;
  std::string body;
  while (head + body.size() + tail < length) {
    size_t left = length - head - body.size() - tail;
    if (left > 80) {
      body += std::string(78, 'x') + "\r\n";
    } else {
      body += std::string(left, 'y');
    }
  }
  m.body = body + (line_end ? "\r\n" : "");
  return m;
}

inline int NonBlank(const std::string& body) {
  int n = 0;
  for (char c : body)
    if (c != ' ' && c != '\r' && c != '\n') ++n;
  return n;
}

class MailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(platform::DrivesInit(&err)) << err;
    SetModes(true, false);
    console_fd_ = ::open(dir_.Host("console.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(console_fd_, 0);
    testing::ShowConsoleOn(console_, console_fd_);
    ASSERT_EQ(::pipe(keys_), 0);
    platform::KeyboardOpen(console_.Keyboard, keys_[0]);
    FileSpecFromPath(input_, dir_.Dos("m.mes"));
    FileSpecFromPath(table_spec_, dir_.Dos("m.tbl"));
    FileSpecFromPath(output_, dir_.Dos("m"));
  }

  void TearDown() override {
    platform::ResetSyscalls();
    if (index_) IndexFree(index_);
    if (table_) TableFree(table_);
    ::close(console_fd_);
    ::close(keys_[0]);
    ::close(keys_[1]);
  }

  /// Writes m.mes from msgs (plus `tail` bytes) and a table of their
  /// records in file order.
  void Build(const std::vector<Msg>& msgs, const std::string& tail = "") {
    std::string file;
    ClearRecord(rec_);
    TableCreate(table_, table_spec_, files_, sizeof rec_, 400, pool_);
    for (const Msg& m : msgs) {
      std::string bytes = MessageBytes(m);
      ClearRecord(rec_);
      SetFieldText(rec_.Subject, m.subject);
      SetFieldText(rec_.Date, m.date);
      SetFieldText(rec_.Time, m.time);
      SetFieldText(rec_.TimeSuffix, m.suffix);
      SetFieldText(rec_.FromName, m.from);
      SetFieldText(rec_.FromId, m.id);
      rec_.Marked = m.marked ? 1 : 0;
      SetStart(rec_, static_cast<int32_t>(file.size()));
      SetLength(rec_, static_cast<int32_t>(bytes.size()));
      SetTextSize(rec_, static_cast<uint16_t>(m.text_size >= 0 ? m.text_size : NonBlank(m.body)));
      TableAppend(*table_, RecordBytes(rec_));
      file += bytes;
      texts_.push_back(bytes);
    }
    file += tail;
    testing::WriteFile(dir_.Host("m.mes"), file);
    FileSpecRefresh(input_);
    // As the end-of-file repair leaves it: opened once, its state noted.
    platform::PinInput(files_, dir_.Dos("m.mes"));
    platform::NoteInputState(files_);
  }

  /// Both phases of duplicate removal.
  void Sort() {
    spans_ = BuildMessageIndex(console_, index_, *table_, debug_);
    duplicates_ = DeleteDuplicates(console_, *index_, input_, output_, debug_);
  }

  /// The record every walk and fetch of the tests fills.
  uint8_t* Into() { return RecordBytes(rec_); }

  /// Record numbers of the entries not blanked, in index order.
  std::vector<int32_t> Kept() {
    std::vector<int32_t> kept;
    IndexFirst(*index_, Into());
    for (; !IndexEof(*index_); IndexNext(*index_, Into()))
      if (!IndexIsBlank(*index_)) kept.push_back(IndexRecNoAt(*index_, IndexPosition(*index_)));
    return kept;
  }

  /// The run's quiet and debug modes, told to the console and to the phases.
  void SetModes(bool quiet, bool debug) {
    quiet_ = quiet;
    debug_ = debug;
    console_.Quiet = quiet;
    console_.Debug = debug;
  }

  /// Everything written to the console so far.
  std::string Console() {
    FlushConsole(console_);
    return testing::ReadFile(dir_.Host("console.out"));
  }

  /// Makes the keyboard hold these keys.
  void PressKeys(const std::string& keys) {
    ASSERT_EQ(::write(keys_[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  neb::Console console_;  // the run's console, on console.out and the keys' pipe
  testing::TempDir dir_;
  platform::HeldFiles files_;  // the input and the table the test's run holds
  platform::Pool pool_{platform::CoreCount()};  // the threads of the run under test
  testing::ScopedEnv epoch_{"SOURCE_DATE_EPOCH", kEpoch};
  HeaderRecord rec_{};
  FileSpec input_, table_spec_, output_;
  HeaderTable* table_ = nullptr;
  MessageIndex* index_ = nullptr;
  MessageSpans spans_;  // from the index build
  int32_t duplicates_ = 0;  // entries the last Sort() blanked
  bool quiet_ = true;
  bool debug_ = false;
  std::vector<std::string> texts_;  // each message's bytes, in file order
  int console_fd_ = -1;
  int keys_[2] = {-1, -1};
};

}  // namespace neb::organize_test
