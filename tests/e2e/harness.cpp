/*
 * Runs a program as a child process with a controlled environment and collects its output and exit
 * code, and provides the scratch files and comparisons the tests need around that. RunIn adds a
 * fixed clock and calls RunNeb, which goes through RunProgram; there the child is set up between
 * fork and exec while the parent moves the data in Pump. Tests then pass the captured text through
 * Masked, which removes what varies, and on to ExpectGolden.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace neb::e2e {

namespace {

// Reads both pipes to their ends while feeding stdin, so neither side blocks.
// Keys wait until standard output shows `after`, so a run cannot consume
// them before the question they answer.
void Pump(int in_fd, const std::string& keys, const std::string& after, int out_fd, int err_fd,
          Result& r) {
  size_t sent = 0;
  // With nothing to send, the child sees the end of its input at once, even if a text to wait for
  // was given.
  if (in_fd >= 0 && keys.empty()) { close(in_fd); in_fd = -1; }
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    int io = -1, oo = -1, eo = -1;
    bool may_send = after.empty() || r.out.find(after) != std::string::npos;
    // Standard input is polled only once keys may be sent. An idle pipe is nearly always writable,
    // so polling it earlier would make the loop spin.
    if (in_fd >= 0 && may_send) { io = n; fds[n++] = {in_fd, POLLOUT, 0}; }
    if (out_fd >= 0) { oo = n; fds[n++] = {out_fd, POLLIN, 0}; }
    if (err_fd >= 0) { eo = n; fds[n++] = {err_fd, POLLIN, 0}; }
    if (poll(fds, n, -1) < 0) { if (errno == EINTR) continue; break; }
    if (io >= 0 && fds[io].revents) {
      ssize_t w = write(in_fd, keys.data() + sent, keys.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      // A write error means the child no longer reads; the remaining keys are dropped and its
      // output is still collected.
      if (w < 0 || sent == keys.size()) { close(in_fd); in_fd = -1; }
    }
    auto drain = [&](int& fd, int idx, std::string& to) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only a hang-up, and
      // the read of 0 bytes is what ends that stream.
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) to.append(buf, static_cast<size_t>(got));
      else { close(fd); fd = -1; }
    };
    drain(out_fd, oo, r.out);
    drain(err_fd, eo, r.err);
  }
  if (in_fd >= 0) close(in_fd);
}

}  // namespace

Result RunNeb(const std::vector<std::string>& args, const Options& opt) {
  return RunProgram(NEB_BINARY, args, opt);
}

Result RunProgram(const std::string& binary, const std::vector<std::string>& args,
                  const Options& opt) {
  // Without this, writing keys to a child that has already exited would kill the test process. The
  // setting stays in force and is inherited by the programs started here.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child must not keep its copy of in[1], or it would never see the end of its own standard
    // input.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    if (opt.close_stdin) {
      int null_fd = open("/dev/null", O_RDONLY);
      dup2(null_fd, 0);
      close(null_fd);
    }
    if (!opt.cwd.empty() && chdir(opt.cwd.c_str()) != 0) _exit(126);
    if (opt.file_size_limit >= 0) {
      rlimit lim{static_cast<rlim_t>(opt.file_size_limit), static_cast<rlim_t>(opt.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &lim);
      // An ignored signal stays ignored across exec, so a write beyond the limit fails with an
      // error instead of killing the program.
      signal(SIGXFSZ, SIG_IGN);
    }
    clearenv();
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("TZ", "UTC", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // Applied last, so a caller's entry replaces a default of the same name; for a name given
    // twice, the later entry wins.
    for (const auto& [k, v] : opt.env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    std::string prog = binary;
    argv.push_back(prog.data());
    // execv wants writable pointers, and this copy keeps the strings they point to alive until the
    // call.
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(prog.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  // The parent has to give up its write ends, or Pump would wait forever for the end of the
  // output.
  close(out[1]);
  close(err[1]);
  Result r;
  Pump(opt.close_stdin ? (close(in[1]), -1) : in[1], opt.keys, opt.keys_after, out[0], err[0], r);
  int status = 0;
  // Waiting comes after Pump because a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  // Death by a signal is reported as the shell does it: signal 6 gives 134.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Scratch::Scratch() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/neb-e2e-XXXXXX";
  // mkdtemp replaces the six X in place, so it needs a writable string.
  char* made = mkdtemp(tmpl.data());
  dir_ = made ? made : "";
}

Scratch::~Scratch() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// /tmp/neb-e2e-AbC becomes c:\tmp\neb-e2e-abc. The case is lost, so the result serves for
// comparing output, not for opening files.
std::string Scratch::dos(const std::string& name) const {
  std::string p = name.empty() ? dir_ : path(name);
  std::string d = "c:";
  for (char c : p) d += c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return d;
}

// A file that cannot be opened reads as empty; use FileExists to tell the two apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

std::string Fixture(const std::string& name) { return ReadFile(std::string(NEB_FIXTURES) + "/" + name); }
std::string Expected(const std::string& name) { return ReadFile(std::string(NEB_EXPECTED) + "/" + name); }

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

Result RunIn(const Scratch& s, const std::vector<std::string>& args, Options opt) {
  if (opt.cwd.empty()) opt.cwd = s.dir();
  // Added after the caller's entries, so it overrides a SOURCE_DATE_EPOCH passed in opt. A test
  // that needs another time calls RunNeb directly.
  opt.env.push_back({"SOURCE_DATE_EPOCH", "731365624"});
  return RunNeb(args, opt);
}

std::string Masked(const std::string& text, const Scratch& s) {
  std::string out = text;
  const std::string dir = s.dos();
  // The search resumes after the 5 characters of "<dir>".
  for (size_t at = out.find(dir); at != std::string::npos; at = out.find(dir, at + 5))
    out.replace(at, dir.size(), "<dir>");
  const std::string mem = "Mem, Max       : ";
  for (size_t at = out.find(mem); at != std::string::npos; at = out.find(mem, at + 1)) {
    const size_t end = std::min(out.find('\n', at), out.size());
    out.replace(at + mem.size(), end - at - mem.size(), "<figures>");
  }
  return out;
}

void ExpectGolden(const std::string& name, const std::string& actual) {
  if (getenv("NEB_UPDATE_EXPECTED")) {
    WriteFile(std::string(NEB_EXPECTED) + "/" + name, actual);
    return;
  }
  const std::string want = Expected(name);
  // A missing file and an empty one look alike here, so an expected file must have content.
  EXPECT_FALSE(want.empty()) << "missing expected file " << name;
  EXPECT_TRUE(want == actual) << name << " differs (" << actual.size() << " bytes, expected "
                              << want.size() << ")"
                              << (actual.size() < 4096 ? "; got:\n" + actual : std::string());
}

}  // namespace neb::e2e
