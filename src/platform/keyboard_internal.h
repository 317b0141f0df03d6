// How the keyboard puts the terminal back, which its tests call at will to
// check that the saved modes come back.
#pragma once

#include "platform/keyboard.h"

namespace neb::platform {

/// Puts the terminal back as it was (safe to call more than once, also from
/// the background, where it never stops the process). Every end of the
/// process calls it, the signal handlers too, so the saved modes are the
/// process's own.
void KeyboardRestore();

}  // namespace neb::platform
