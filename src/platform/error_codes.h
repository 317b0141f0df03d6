// The DOS error codes the system reports: the platform layer maps host
// errors onto them, and the fatal messages and run-time stops name them.
#pragma once

namespace neb {

inline constexpr int kFileNotFound = 2;
inline constexpr int kPathNotFound = 3;
inline constexpr int kTooManyOpen = 4;
inline constexpr int kAccessDenied = 5;
inline constexpr int kBadHandle = 6;
inline constexpr int kNotEnoughMemory = 8;
inline constexpr int kNotSameDevice = 17;
inline constexpr int kReadFault = 100;
inline constexpr int kWriteFault = 101;
inline constexpr int kReadOnlyFs = 150;
inline constexpr int kDeviceWriteFault = 160;
// The run-time stop of a failed allocation.
inline constexpr int kHeapOverflow = 203;

}  // namespace neb
