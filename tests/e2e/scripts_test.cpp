// End-to-end: neb inside shell scripts, with standard input no terminal.
// A script's input belongs to the script: neb reads none of it in its loops
// and no more than one line for its question, and a SIGINT stops the script.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"

namespace neb::e2e {
namespace {

struct ScriptEnd {
  int status = -1;     // as waitpid gives it
  std::string out;     // the script's standard output
};

// Waits up to 20 s for `part` to show in the file at `path`.
bool WaitForText(const std::string& path, const std::string& part) {
  for (int i = 0; i < 2000; ++i) {
    if (ReadFile(path).find(part) != std::string::npos) return true;
    usleep(10 * 1000);
  }
  return false;
}

// Runs `script` with bash in `s`, its standard input a pipe that holds
// `input`, $NEB naming the neb binary. With `interrupt`, the pipe stays open
// and silent until the log shows the question; then the script's process
// group gets SIGINT, as Ctrl-C at a terminal sends it.
ScriptEnd RunScript(const Scratch& s, const std::string& script, const std::string& input,
                    bool interrupt) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int err = open(s.path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    for (const int fd : {in[0], in[1], out[0], out[1], err}) close(fd);
    if (chdir(s.dir().c_str()) != 0) _exit(126);
    signal(SIGINT, SIG_DFL);
    clearenv();
    setenv("PATH", "/usr/bin:/bin", 1);
    setenv("TZ", "UTC", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    setenv("SOURCE_DATE_EPOCH", "731365624", 1);
    setenv("NEB", NEB_BINARY, 1);
    execl("/bin/bash", "bash", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  close(in[0]);
  close(out[1]);
  ScriptEnd end;
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  if (interrupt) {
    EXPECT_TRUE(WaitForText(s.path("log"), "overwrite? (Y/n) ")) << ReadFile(s.path("log"));
    kill(-pid, SIGINT);
    // A script that went on would read this; one that stopped leaves it.
    usleep(200 * 1000);
    (void)!write(in[1], "next\n", 5);
  }
  close(in[1]);
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) end.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, &end.status, 0);
  return end;
}

// After neb, `echo` shows its exit code and `cat` what is left of the
// script's input: the lines neb must not have read.
constexpr const char* kAsk = "\"$NEB\" box update output=out > log; echo \"neb $?\"; cat";

// The loop, `echo y |`, `echo n |`, an empty line, </dev/null and a SIGINT:
// each gives its answer or end, and neb leaves the script's next line.
TEST(Scripts, StandardInputIsTheScriptsOwn) {
  struct Case {
    std::string what;
    std::string script;
    std::string input;
    bool interrupt;
    std::string out;   // the script's output; empty when SIGINT ends it
    bool overwrite;    // the question was answered yes
    std::string echo;  // what the log shows after the question
  };
  const Case cases[] = {
      {"while read", "while read -r f; do \"$NEB\" \"$f\" quiet > /dev/null; echo \"$f $?\"; done",
       "a\nb\n", false, "a 0\nb 0\n", false, ""},
      {"echo y |", kAsk, "y\nnext\n", false, "neb 0\nnext\n", true, "Y\n"},
      {"echo n |", kAsk, "n\nnext\n", false, "neb 1\nnext\n", false, "N\n\nexited during file update\n"},
      {"empty line", kAsk, "\nnext\n", false, "neb 1\nnext\n", false, "\n\nexited during file update\n"},
      {"</dev/null",
       "\"$NEB\" box update output=out > log < /dev/null; echo \"neb $?\"; cat", "next\n", false,
       "neb 1\nnext\n", false, "\n\nexited during file update\n"},
      {"SIGINT", kAsk, "", true, "", false, ""},
  };
  for (const Case& c : cases) {
    Scratch s;
    for (const char* name : {"a.mes", "b.mes", "box.mes"}) WriteFile(s.path(name), Fixture("dups.mes"));
    WriteFile(s.path("box.001"), "older numbered file");
    mkdir(s.path("out").c_str(), 0755);
    const ScriptEnd end = RunScript(s, c.script, c.input, c.interrupt);
    EXPECT_EQ(end.out, c.out) << c.what << "\n" << ReadFile(s.path("log"));
    if (c.interrupt) {
      // The break ended neb by SIGINT, so the shell stopped the script too.
      EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGINT) << c.what;
      EXPECT_EQ(ReadFile(s.path("log")).find("exited during file update"), std::string::npos);
    } else {
      EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0) << c.what;
    }
    if (!c.echo.empty()) {
      // The answer's key is echoed after the question, as typed keys are.
      EXPECT_NE(ReadFile(s.path("log")).find("overwrite? (Y/n) " + c.echo), std::string::npos)
          << c.what << "\n" << ReadFile(s.path("log"));
    }
    if (c.overwrite) {
      EXPECT_EQ(ReadFile(s.path("box.mes")), Expected("dups.001")) << c.what;
    } else {
      EXPECT_EQ(ReadFile(s.path("box.001")), "older numbered file") << c.what;
    }
    if (c.what == "while read") {
      EXPECT_EQ(ReadFile(s.path("a.001")), Expected("dups.001"));
      EXPECT_EQ(ReadFile(s.path("b.001")), Expected("dups.001"));
    }
  }
}

}  // namespace
}  // namespace neb::e2e
