// The appending forms of the text functions, which the plain forms are
// built on, and the upper-casing in place: only the text tests call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/text.h"

namespace neb {

/// Appends PadRight(text, fill, width) to out.
void AppendPadRight(std::string& out, std::string_view text, char fill, int width);
/// Appends FitText(text, width) to out.
void AppendFitText(std::string& out, std::string_view text, int width);
/// Appends IntText(value, width) to out.
void AppendIntText(std::string& out, int64_t value, int width);
/// Appends SortableDate(date) to out.
void AppendSortableDate(std::string& out, std::string_view date);
/// Upper-cases out from byte `from` on, as UpperText does.
void UpperFrom(std::string& out, size_t from);

}  // namespace neb
