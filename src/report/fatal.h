// The one way to stop on an error: Fatal writes a templated message and ends
// the process. Also the error-name table, CheckIO, which moves the pending
// I/O result into the console's LastError, and the run-time stop for
// untested operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen.h"

namespace neb {

/// Receives a fatal message, as its lines with the codes filled in, and
/// the exit code, in place of the console and the exit; must not return.
using FatalHandler = void (*)(const std::vector<std::string>& lines, int exit_code);

/// Routes Fatal and RuntimeError to `handler` (nullptr: the console again),
/// for a program that reports its errors its own way.
void SetFatalHandler(FatalHandler handler);

/// Makes `screen` the console that Fatal and RuntimeError write to, and
/// `last_error` the console's code of the last failed file operation, which
/// CheckIO sets and fatal texts show (nullptr: none). Set by the code that
/// starts a console; both must live until replaced or the process ends.
void SetFatalConsole(platform::Screen* screen, int16_t* last_error);
/// Forgets the console of `screen` as the fatal messages' console, if it is
/// that one.
void ForgetFatalConsole(const platform::Screen* screen);

/// Marks `name` as plain text inside a template: Fatal never splits it at
/// ";" nor replaces its "#" or "$".
std::string FatalName(std::string_view name);

/// Writes the template's lines (";" separates them; "#" and "$" become the
/// number and name of the console's LastError) and ends the process with
/// `exit_code`.
[[noreturn]] void Fatal(std::string_view tmpl, int exit_code);
/// Fatal for a failure that left no I/O result to check (a short write, a
/// drive that is not there): `code` becomes the console's LastError first.
[[noreturn]] void FatalWithError(int16_t code, std::string_view tmpl, int exit_code);

/// The system's name for an error code (the tests' seam into the table).
std::string ErrorName(int code);

/// Reads and clears the pending I/O result into the console's LastError;
/// true on failure.
bool CheckIO();

/// The fatal message for a failed file operation: ";problem " + action +
/// " " + name + ";# $", with name kept as plain text.
std::string ProblemWith(std::string_view action, std::string_view name);

/// The one way to test a file operation that may fail with a message:
/// when it failed (CheckIO), Fatal(tmpl, exit_code).
void CheckIOOrFatal(std::string_view tmpl, int exit_code = 1);

/// The run-time I/O stop: when an I/O result is pending, writes
/// "Runtime error N: NAME" and exits with N.
void RuntimeCheckIO();

/// Writes "Runtime error N: NAME" and exits with N.
[[noreturn]] void RuntimeError(int code);

}  // namespace neb
