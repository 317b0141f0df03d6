// The file work a whole run cannot do without, and nothing else: reads the
// input once in 16 KiB pieces (the parse) and once in 256 KiB pieces (the
// copy), then writes files of the given sizes in 65,520-byte writes (the new
// message file, the table and the two lists). Timed beside neb and cp, it
// shows how much of a run is file work no parsing or sorting can remove.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool ReadAll(const char* path, size_t piece, std::vector<char>& buffer) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  ssize_t n = 0;
  while ((n = read(fd, buffer.data(), piece)) > 0) {
  }
  close(fd);
  return n == 0;
}

bool WriteSized(const std::string& path, long long size, const std::vector<char>& buffer) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  constexpr long long kPiece = 65520;
  for (long long left = size; left > 0; left -= kPiece) {
    const size_t n = static_cast<size_t>(left < kPiece ? left : kPiece);
    if (write(fd, buffer.data(), n) != static_cast<ssize_t>(n)) {
      close(fd);
      return false;
    }
  }
  return close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: io_floor INPUT OUTPUT_PREFIX [SIZE...]\n");
    return 2;
  }
  std::vector<char> buffer(256 * 1024, 'x');
  if (!ReadAll(argv[1], 16384, buffer) || !ReadAll(argv[1], buffer.size(), buffer)) {
    perror(argv[1]);
    return 1;
  }
  for (int k = 3; k < argc; ++k) {
    const std::string path = std::string(argv[2]) + std::to_string(k - 2);
    if (!WriteSized(path, std::atoll(argv[k]), buffer)) {
      perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
