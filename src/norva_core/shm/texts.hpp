// The texts of the shared-memory classes that Python callers, tests and logs see verbatim:
// docstrings, reprs, exception messages and the [NorvaCore] lines of the memory registry, as
// text::fmt patterns ("{}"). Changing one is a behaviour change.
#pragma once

namespace norva::shm::texts {

// ---- Contract: reproduced exactly -----------------------------------------------------------

// BufferDescriptor
inline constexpr char kBufferDescriptorDoc[] =
    "BufferDescriptor: The \"Passport\" for Zero-Copy Data.\n"
    "Contains metadata needed for Python to reconstruct a memoryview.";
inline constexpr char kBufferDescriptorRepr[] = "<BufferDescriptor name='{}' size={} shape={} dtype='{}'>";

// MemoryRegistry: the lines of a scan, on standard error but for the PID warning (standard output)
inline constexpr char kGcRewritingLine[] =
    "[NorvaCore] Registry GC: {} lines read, {} kept ({} dropped). Rewriting...\n";
inline constexpr char kGcNothingLine[] = "[NorvaCore] Registry GC: No cleanup needed. All records alive?\n";
inline constexpr char kCreateFailedLine[] = "[NorvaCore] Cleanup ERROR: Failed to create reg file: {}\n";
inline constexpr char kRewrittenLine[] = "[NorvaCore] Cleanup SUCCESS. File rewritten.\n";
inline constexpr char kPidAliveLine[] = "[NorvaCore] WARNING: PID 99999999 is ALIVE according to {}!\n";

// ---- This implementation's own messages -----------------------------------------------------

// MemoryRegistry: standard error, when the journal cannot be written
inline constexpr char kWriteFailedLine[] = "[NorvaCore] Cleanup ERROR: Failed to write reg file: {}\n";
inline constexpr char kAppendFailedLine[] = "[NorvaCore] Journal ERROR: Failed to append to reg file: {}\n";
inline constexpr char kOsError[] = "{} (os error {})";  // the system's description, then the error number

// BufferDescriptor: TypeError of a str given as its shape
inline constexpr char kStrAsShape[] = "a str cannot be taken as a sequence of integers";

}  // namespace norva::shm::texts
