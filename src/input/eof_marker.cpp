// The end-of-file repair: an old text file may end with Ctrl-Z (26); that
// one byte is overwritten in place with a blank, and nothing else changes.
#include "input/eof_marker.h"

#include <cstdint>

#include "report/console.h"
#include "report/fatal.h"
#include "platform/files.h"
#include "platform/pinned.h"

namespace neb {

namespace {

constexpr uint8_t kCtrlZ = 26;
constexpr uint8_t kBlank = 32;

}  // namespace

void PinInputFile(platform::HeldFiles& held, const FileSpec& spec) {
  const std::string name = FatalName(FileSpecName(spec));
  // The one open of the input for the whole run: every later read goes
  // through it, and its lock keeps a second run off the file.
  const platform::PinOutcome pin = platform::PinInput(held, FileSpecName(spec));
  if (pin == platform::PinOutcome::kLocked) Fatal(";" + name + " is in use by another run", 1);
  CheckIOOrFatal(";problem opening " + name + " to check for Ctrl-Z;# : $");
}

void RemoveEofMarker(Console& console, platform::HeldFiles& held, FileSpec& spec) {
  const std::string name = FatalName(FileSpecName(spec));
  platform::File& file = held.input;
  // An empty file seeks to -1, which fails, and so does the read after it.
  platform::Seek(file, spec.Size - 1);
  uint8_t last = 0;
  platform::BlockRead(file, &last, 1);
  CheckIOOrFatal(";problem reading last byte of " + name + ";# : $");
  if (last == kCtrlZ) {
    WriteLine(console, "EOF marker found and deleted");
    platform::Seek(file, spec.Size - 1);
    platform::BlockWrite(file, &kBlank, 1);
    CheckIOOrFatal(";problem writing last byte of " + name + ";# : $");
  }
  // The file stays open; its state now is what the swap later checks.
  platform::NoteInputState(held);
  FileSpecRefresh(spec);
  CheckIOOrFatal(";problem closing " + name + ";# : $");
}

}  // namespace neb
