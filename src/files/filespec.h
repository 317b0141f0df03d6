// FileSpec, the record that names one file: its name split into drive,
// directory, name and extension, with what its last look-up found and the
// reader's read position. Every file name the system uses is built here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace neb {

struct FileSpec {
  std::string Drive;     // "c:"
  std::string Dir;       // "\dir\", "\" for the root
  std::string Name;      // before the first period
  std::string Ext;       // from the first period, may be empty
  int64_t Size = 0;      // from the last look-up; 0 when not found
  std::string DateText = "  /  /    ";  // MM/DD/YYYY of the last look-up
  std::string TimeText = "  :  :  ";    // HH:MM:SS of the last look-up
  uint8_t Attr = 0;
  bool Exists = false;
  int32_t ReadPos = 0;   // next offset the message reader loads
};

/// Sets every field from a full DOS path and looks the file up.
void FileSpecFromPath(FileSpec& spec, std::string_view path);
/// Looks the file named by the name parts up again.
void FileSpecRefresh(FileSpec& spec);
/// Deletes the file when it can be opened, else puts the open's code in
/// `last_error` (the console's LastError); then refreshes.
void FileSpecDelete(FileSpec& spec, int16_t& last_error);
/// The full file name: the four name parts, each trimmed of blanks, joined.
std::string FileSpecName(const FileSpec& spec);
/// True when ReadPos has reached Size.
bool AllRead(const FileSpec& spec);
/// Sets ReadPos.
void SetReadPos(FileSpec& spec, int32_t pos);
/// Locates a file: its own name, else each extension of the comma list in
/// turn. A directory, FIFO, device or socket never counts as found. True
/// when a file is named.
bool TryExtensions(FileSpec& spec, std::string list);

}  // namespace neb
