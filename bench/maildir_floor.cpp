// The plain work of a Maildir export, as the yardstick for neb-export's:
// creates DIR with tmp/, new/ and cur/, then for each size read from SIZES
// (one a line) creates a file in tmp/, writes that many bytes, closes it and
// renames it into cur/, and flushes the file system once at the end.
// usage: maildir_floor DIR SIZES
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: maildir_floor DIR SIZES\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::ifstream sizes(argv[2]);
  std::vector<long long> wanted;
  for (long long size; sizes >> size;) wanted.push_back(size);
  for (const std::string& d : {dir, dir + "/tmp", dir + "/new", dir + "/cur"}) {
    if (mkdir(d.c_str(), 0700) != 0) {
      perror(d.c_str());
      return 1;
    }
  }
  std::string bytes;
  for (size_t i = 0; i < wanted.size(); ++i) {
    bytes.assign(static_cast<size_t>(wanted[i]), 'x');
    const std::string name = std::to_string(i);
    const std::string tmp = dir + "/tmp/" + name;
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        close(fd) != 0 || rename(tmp.c_str(), (dir + "/cur/" + name + ":2,S").c_str()) != 0) {
      perror(tmp.c_str());
      return 1;
    }
  }
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 || syncfs(fd) != 0) {
    perror(dir.c_str());
    return 1;
  }
  close(fd);
  return 0;
}
