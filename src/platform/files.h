// Untyped and text files, directory look-up, rename and delete, with DOS
// error codes. A failed operation leaves its code pending; further file
// operations do nothing until IOResult() reads and clears it.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace neb::platform {

class Pool;

/// Reads and clears the pending I/O result (0 when none).
int IOResult();

/// The pending I/O result, left pending.
int PendingIOResult();

/// Makes `code` pending unless a code is pending already.
void SetIOResult(int code);

/// The permission bits of the files a run writes: a new file takes
/// `creation` (before the umask), a rewritten one keeps only `allowed`. A
/// run takes them from its input (ModesFor); the default is the usual 0666
/// and anything.
struct FileModes {
  unsigned creation = 0666;
  unsigned allowed = 07777;
};

/// The modes of the files written for an input of permission bits
/// `input_mode`: its read and write bits, the owner's always kept.
FileModes ModesFor(unsigned input_mode);

/// An untyped byte file. Closed when fd is -1.
struct File {
  int fd = -1;
  std::string name;  // DOS name it was opened under
};

/// Opens an existing file for reading and writing (code 5 if read-only).
void Open(File& f, std::string_view dos_name);
/// Opens a work file for reading and writing, never through a symbolic link
/// at its final name, nor into anything but a regular file of one name (a
/// FIFO, device, socket or hard-linked file there fails with code 5). With `create` a missing file is made empty;
/// an existing one is never truncated here, and keeps its permission bits
/// until LimitMode; a new one takes `modes`.
void OpenWorkFile(File& f, std::string_view dos_name, bool create, const FileModes& modes);
/// Takes from an open work file every permission bit `modes` does not allow.
void LimitMode(File& f, const FileModes& modes);
/// Opens an existing file for reading only.
void OpenRead(File& f, std::string_view dos_name);
/// Creates a new empty file or truncates an existing one, with `modes`;
/// what OpenWorkFile refuses at the final name fails with code 5, and is
/// never truncated.
void Create(File& f, std::string_view dos_name, const FileModes& modes);
/// Creates a new file with `modes`; fails with code 5 if any file of that
/// name (letter case ignored) exists.
void CreateNew(File& f, std::string_view dos_name, const FileModes& modes);
/// Moves to byte `pos`; a negative position fails with code 100.
void Seek(File& f, int64_t pos);
/// Reads up to `count` bytes. With `done`, a short read is no error and the
/// count read is stored there; without it, a short read fails with code 100.
void BlockRead(File& f, void* buf, int64_t count, int64_t* done = nullptr);
/// Writes `count` bytes. With `done`, a short write is no error; without it,
/// a short write fails with code 101.
void BlockWrite(File& f, const void* buf, int64_t count, int64_t* done = nullptr);
/// As BlockWrite with `done`, for a thread of its own: leaves no code
/// pending and returns the count written; `*code` is the code BlockWrite
/// would have left (0 when all went out, and for a full disk).
int64_t BlockWriteOnThread(const File& f, const void* buf, int64_t count, int* code);
/// As BlockWriteOnThread for the `count` pieces written one after the
/// other, in as few system calls as the pieces allow.
int64_t BlockWriteGatherOnThread(const File& f, const iovec* pieces, int count, int* code);
/// The open file f under a descriptor of its own, for a thread that writes
/// it while f stays in use; fd -1 when none can be had (no code is left
/// pending). Close it with CloseDuplicate.
File DuplicateForWriting(const File& f);
/// True when both are open on the same file.
bool SameOpenFile(const File& a, const File& b);
/// True when `dos_name` (not followed if it is a link) names the open file f.
bool NamesOpenFile(std::string_view dos_name, const File& f);
/// Closes a file made by DuplicateForWriting; leaves no code pending.
void CloseDuplicate(File& f);
/// Writes the `count` pieces one after the other from byte `pos`, in as few
/// system calls as the pieces allow, for a thread other than the one
/// running the run: nothing is left pending; returns the code of a failure
/// other than a full disk (0 when none), and *done the bytes written. The
/// file's position is the writer's while it writes.
int WriteGatherAtFromThread(File& f, int64_t pos, const iovec* pieces, int count, int64_t* done);
/// True when the position is at or past the end of the file.
bool Eof(File& f);
/// Size of the open file in bytes.
int64_t FileSizeOf(File& f);
/// Cuts the file at the current position. A file cut to nothing is not
/// written out in full at its next close, as ext4 otherwise does.
void Truncate(File& f);
/// Cuts the open file f to nothing, as Truncate does at position 0, and
/// leaves no code pending; false when the cut fails (errno tells why).
bool CutToNothing(const File& f);
/// Flushes the file's data to stable storage.
void Sync(File& f);
/// Closes the file.
void Close(File& f);

/// Maps the first `size` bytes of an open file read-only, its pages coming
/// in as they are first read (several threads reading it take them in at
/// once); null when the file cannot be mapped (no code is left pending).
/// The mapping outlives neither the process nor Unmap, and may be used
/// after the file is closed.
const uint8_t* MapForReadingLazily(File& f, int64_t size);
/// As MapForReadingLazily, with the page tables filled on up to `threads`
/// threads at once (one for every 8 MiB at most): a large file is ready in
/// a fraction of the time.
const uint8_t* MapForReadingOnThreads(File& f, int64_t size, Pool& pool, int threads);
/// Fills the page tables of a mapping made here on up to `threads` threads
/// (one for every 8 MiB at most); a fill that fails is no failure.
void FillMappingOnThreads(const uint8_t* map, int64_t size, Pool& pool, int threads);
/// Lets a mapping's pages go from the process's memory while the mapping
/// stays: a later read brings each back from the file.
void ReleaseMappingPages(const uint8_t* map, int64_t size);
/// As ReleaseMappingPages for the whole memory pages that bytes [from, to)
/// of the mapping at `map` cover; any thread may call it.
void ReleaseMappingRange(const uint8_t* map, int64_t from, int64_t to);
/// As ReleaseMappingPages, on up to `threads` threads (one for every 8 MiB
/// at most): a mapping's pages of a file go several times faster so.
void ReleaseMappingPagesOnThreads(const uint8_t* map, int64_t size, Pool& pool, int threads);
/// Releases a mapping of `size` bytes made by MapForReadingLazily or
/// MapForReadingOnThreads.
void Unmap(const uint8_t* map, int64_t size);
/// Copies n bytes out of a mapping; false, with nothing else changed, when
/// part of them lies past the end of a file that shrank since it was
/// mapped (where a plain read of the mapping would kill the process).
bool CopyFromMapping(void* to, const uint8_t* from, size_t n);
/// As CopyFromMapping, n > 0, and sets *last to the last byte copied, read
/// at its source: the copy's own bytes are not read back, which would wait
/// for the copy to end.
bool CopyFromMapping(void* to, const uint8_t* from, size_t n, uint8_t* last);
/// Runs work(arg), which reads a mapping, on the calling thread; false when
/// it met the end of a file that shrank since it was mapped, where work was
/// left at that read. work must hold nothing that needs destroying (only
/// plain values and views) in the frames that read the mapping.
bool RunOnMapping(void (*work)(void*), void* arg);

/// A text file written line by line with CR LF line ends.
struct TextFile {
  File file;
  std::string buffer;
};

/// Creates or truncates a text file (same rules as Create).
void TextCreate(TextFile& t, std::string_view dos_name, const FileModes& modes);
/// Writes `line` followed by CR LF.
void TextWriteLine(TextFile& t, std::string_view line);
/// Writes the buffered lines and closes the file.
void TextClose(TextFile& t);
/// Bytes a text file buffers: TextWriteLine writes the buffer out when a
/// line takes it past this many.
size_t TextBufferLimit();

/// The DOS attribute bits a directory look-up reports.
inline constexpr uint8_t kAttrReadOnly = 1;
inline constexpr uint8_t kAttrDirectory = 16;
inline constexpr uint8_t kAttrArchive = 32;  // a regular file
inline constexpr uint8_t kAttrDevice = 64;   // a FIFO, device or socket: no file

/// What a directory look-up found.
struct DirEntry {
  int64_t size = 0;
  uint8_t attr = 0;  // kAttrDirectory, kAttrArchive or kAttrDevice, + kAttrReadOnly
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // local
};

/// Looks up the entry named by a full DOS path; false when none is found.
/// Symbolic links are followed; a dangling link is an entry of size 0.
bool FindFirst(std::string_view dos_name, DirEntry* entry);

/// True when both DOS names exist and are the same host file.
bool SameFile(std::string_view dos_a, std::string_view dos_b);

/// Renames a file without ever replacing one: code 5 when the target exists,
/// 17 between drive letters; across host file systems on one drive it copies
/// (flushed, with the modification time) and deletes the source.
void Rename(std::string_view dos_from, std::string_view dos_to);

/// Deletes a file (the name; a link's target is never touched).
void Erase(std::string_view dos_name);

/// Flushes the directory that holds `dos_name`, so that the names changed
/// in it are durable. A file system that cannot flush directories is no
/// failure; an I/O error is code 101 (or its own code).
void SyncDirectory(std::string_view dos_name);

/// True when the directory of `dos_name` holds another entry whose name
/// differs from its host name only in letter case.
bool HasCaseTwin(std::string_view dos_name);

}  // namespace neb::platform
