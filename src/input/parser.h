// The header parser and the "creating message table" phase: finds each
// message of the input file, fills its header record from the fixed columns
// of its header lines, counts its body and appends it to the header table.
#pragma once

#include <cstdint>
#include <string>

#include "files/filespec.h"
#include "record/header_record.h"
#include "input/reader.h"
#include "report/console.h"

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

/// The phase: parses every message into rec, which the last one leaves
/// there, and appends all but signature messages to the table; `debug`
/// writes the .dbg list. Its threads are the table's pool's.
void BuildHeaderTable(Console& console, MessageReader& reader, HeaderTable& table,
                      HeaderRecord& rec, const FileSpec& input, bool debug);

}  // namespace neb
