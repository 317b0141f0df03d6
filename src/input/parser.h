// The header parser and the "creating message table" phase: finds each
// message of the input file, fills its header record from the fixed columns
// of its header lines, counts its body and appends it to the header table.
#pragma once

#include <cstdint>
#include <string>

#include "files/filespec.h"
#include "record/header_record.h"
#include "input/reader.h"

namespace neb {

struct HeaderTable;

/// "NEB", byte 0xFF, "1.0 - Tamsa Mail Organizer": the signature message's
/// subject, and the banner's title.
inline constexpr std::string_view kTitle = "NEB" "\xFF" "1.0 - Tamsa Mail Organizer";
/// "Rusk", byte 0xFF, "Malby": the signature message's sender.
inline constexpr std::string_view kAuthorName = "Rusk" "\xFF" "Malby";

/// Fills rec with the next message of the file, or zeroes it when there is
/// none; leaves the reader on the first byte of the message's ending line.
void ParseMessage(MessageReader& reader, HeaderRecord& rec);

/// True for the system's own signature message.
bool IsSignatureMessage(const HeaderRecord& rec);

/// How the phase reads the input: from one mapping on several threads,
/// or through the reader when MapInput is false. Tests force short
/// stretches so that every way two stretches meet is reached.
struct ParseTuning {
  bool MapInput = true;
  int64_t StretchBytes = 0;  // 0: a few stretches per thread
  int Threads = 0;           // beside the taking thread; 0: one a core, up to 8 (none on one); <0: none
};

/// The phase: parses every message into rec, the table's record buffer,
/// and appends all but signature messages to the table; `debug` writes the
/// .dbg list; `tuning` says how it reads the input. Its threads are the
/// table's pool's.
void BuildHeaderTable(MessageReader& reader, HeaderTable& table, HeaderRecord& rec,
                      const FileSpec& input, bool debug, const ParseTuning& tuning = {});

}  // namespace neb
