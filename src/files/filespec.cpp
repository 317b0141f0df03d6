// FileSpec, the record that names one file: splitting a full path into its
// name parts, the directory look-up behind every spec, and deletion guarded
// by an open.
#include "files/filespec.h"
#include "files/filespec_internal.h"

#include "report/fatal.h"
#include "platform/drives.h"
#include "platform/files.h"
#include "util/text.h"

namespace neb {
namespace {

const char kBlankDate[] = "  /  /    ";
const char kBlankTime[] = "  :  :  ";

/// A number right-aligned in `width` columns with its blanks turned to "0".
std::string ZeroFilled(int value, int width) {
  return ReplaceChar(IntText(value, width), ' ', '0');
}

/// Fills the look-up fields from the first entry matching `name`.
void LookUp(FileSpec& spec, std::string_view name) {
  platform::DirEntry entry;
  if (!platform::FindFirst(name, &entry)) {
    spec.Size = 0;
    spec.Attr = 0;
    spec.Exists = false;
    spec.DateText = kBlankDate;
    spec.TimeText = kBlankTime;
    return;
  }
  spec.Size = entry.size;
  spec.Attr = entry.attr;
  spec.Exists = true;
  spec.DateText = ZeroFilled(entry.month, 2) + "/" + ZeroFilled(entry.day, 2) + "/" +
                  ZeroFilled(entry.year, 4);
  spec.TimeText = ZeroFilled(entry.hour, 2) + ":" + ZeroFilled(entry.minute, 2) + ":" +
                  ZeroFilled(entry.second, 2);
}

}  // namespace

void FileSpecFromPath(FileSpec& spec, std::string_view path) {
  path = path.substr(0, platform::kMaxPath);
  const size_t cut = path.find_last_of("\\:");
  const std::string_view dir_part = cut == std::string_view::npos ? "" : path.substr(0, cut + 1);
  const std::string_view file_part = path.substr(dir_part.size());
  const size_t period = file_part.find('.');
  spec.Drive = std::string(dir_part.substr(0, 2));
  spec.Dir = dir_part.size() > 2 ? std::string(dir_part.substr(2)) : std::string();
  spec.Name = std::string(file_part.substr(0, period));
  spec.Ext = period == std::string_view::npos ? std::string() : std::string(file_part.substr(period));
  spec.ReadPos = 0;
  LookUp(spec, path);
}

void FileSpecRefresh(FileSpec& spec) {
  LookUp(spec, spec.Drive + spec.Dir + spec.Name + spec.Ext);
}

void FileSpecDelete(FileSpec& spec, int16_t& last_error) {
  const std::string name = FileSpecName(spec);
  platform::File file;
  platform::Open(file, name);
  // The open is the test whether the file may go; only its failure is
  // reported, and last_error stays as it was when the file can be deleted.
  const int code = platform::IOResult();
  if (code != 0) {
    last_error = static_cast<int16_t>(code);
  } else {
    platform::Close(file);
    RuntimeCheckIO();
    platform::Erase(name);
    RuntimeCheckIO();
  }
  FileSpecRefresh(spec);
}

std::string FileSpecName(const FileSpec& spec) {
  return StripChar(spec.Drive, ' ', 'B') + StripChar(spec.Dir, ' ', 'B') +
         StripChar(spec.Name, ' ', 'B') + StripChar(spec.Ext, ' ', 'B');
}

bool AllRead(const FileSpec& spec) { return spec.ReadPos >= spec.Size; }

void SetReadPos(FileSpec& spec, int32_t pos) { spec.ReadPos = pos; }

bool IsDirectory(const FileSpec& spec) { return spec.Exists && (spec.Attr & platform::kAttrDirectory) != 0; }

namespace {

/// A FIFO, a device or a socket holds no mail file, as a directory does not.
bool IsDevice(const FileSpec& spec) { return spec.Exists && (spec.Attr & platform::kAttrDevice) != 0; }

bool IsMailFile(const FileSpec& spec) { return spec.Exists && !IsDirectory(spec) && !IsDevice(spec); }

}  // namespace

bool TryExtensions(FileSpec& spec, std::string list) {
  // Anything but a file under the typed name is not the input: go on looking.
  while (!IsMailFile(spec) && !list.empty()) {
    spec.Ext = "." + PopListItem(list);
    FileSpecRefresh(spec);
  }
  return IsMailFile(spec);
}

}  // namespace neb
