// The fixed files of the web archive: its style sheet and its search
// script, the same for every archive.
#pragma once

#include <string_view>

namespace neb {

/// style.css: phone and desktop widths, light and dark schemes.
std::string_view HtmlStyleSheet();

/// search.js: loads index pieces as script files and lists the matches.
std::string_view HtmlSearchScript();

}  // namespace neb
