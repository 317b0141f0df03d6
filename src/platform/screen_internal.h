// How the screen decides from the environment alone whether the terminal
// takes UTF-8: the screen tests try each locale variable on it.
#pragma once

#include "platform/screen.h"

namespace neb::platform {

/// True when the locale environment (LC_ALL, LC_CTYPE, LANG) names a UTF-8
/// character set, whether or not that locale is installed.
bool LocaleIsUtf8();

}  // namespace neb::platform
