// The header parser and the "creating message table" phase: finds each
// message of the input file, fills its header record from the fixed columns
// of its header lines, counts its body and appends it to the header table.
#pragma once

#include "files/filespec.h"
#include "input/header_record.h"
#include "input/reader.h"

namespace neb {

struct HeaderTable;

/// Fills rec with the next message of the file, or zeroes it when there is
/// none; leaves the reader on the first byte of the message's ending line.
void ParseMessage(MessageReader& reader, HeaderRecord& rec);

/// True for the system's own signature message.
bool IsSignatureMessage(const HeaderRecord& rec);

/// The phase: parses every message and appends all but signature messages
/// to the table (bound to rec); writes the .dbg list in debug mode.
void BuildHeaderTable(MessageReader& reader, HeaderTable& table,
                      HeaderRecord& rec, const FileSpec& input);

}  // namespace neb
