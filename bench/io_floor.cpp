// The file work a whole run cannot do without, and nothing else, with large
// buffers: maps the input and reads every page of it once, then writes the
// files of the given sizes in 1 MiB writes (the new message file, taken
// from the mapped input, then the table and the two lists). Timed beside
// neb and cat, it shows how much of a run is file work that no parsing or
// sorting can remove.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kPiece = 1 << 20;

/// Writes `size` bytes taken round from `from` (of `length` bytes).
bool WriteSized(const std::string& path, long long size, const char* from, size_t length) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  size_t at = 0;
  for (long long left = size; left > 0;) {
    size_t n = static_cast<size_t>(left < static_cast<long long>(kPiece) ? left : kPiece);
    if (n > length - at) n = length - at;
    if (write(fd, from + at, n) != static_cast<ssize_t>(n)) {
      close(fd);
      return false;
    }
    left -= static_cast<long long>(n);
    at = (at + n) % length;
  }
  return close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: io_floor INPUT OUTPUT_PREFIX [SIZE...]\n");
    return 2;
  }
  const int fd = open(argv[1], O_RDONLY);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || st.st_size == 0) {
    perror(argv[1]);
    return 1;
  }
  const size_t length = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (map == MAP_FAILED) {
    perror(argv[1]);
    return 1;
  }
  const char* input = static_cast<const char*>(map);
  unsigned sum = 0;  // one look at every page: the parse reads them all
  for (size_t at = 0; at < length; at += 4096) sum += static_cast<unsigned char>(input[at]);
  std::vector<char> buffer(kPiece, static_cast<char>('x' + (sum & 1)));
  for (int k = 3; k < argc; ++k) {
    const std::string path = std::string(argv[2]) + std::to_string(k - 2);
    const bool ok = k == 3 ? WriteSized(path, std::atoll(argv[k]), input, length)
                           : WriteSized(path, std::atoll(argv[k]), buffer.data(), buffer.size());
    if (!ok) {
      perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
