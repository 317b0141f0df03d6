// The clock: local date and time, or the instant in SOURCE_DATE_EPOCH (UTC)
// when that variable holds a whole number of seconds.
#pragma once

namespace neb::platform {

struct DateTime {
  int year, month, day, hour, minute, second;
};

/// Now, as described above.
DateTime Now();

}  // namespace neb::platform
