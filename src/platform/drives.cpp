// Drive letters over the host file system and the DOS-form paths the system
// sees. c: is the host root; NEB_DRIVES mounts more drives. Host names are
// matched without regard to letter case, and every spelling resolved is
// remembered in a map keyed by the lower-cased full DOS path, so repeated
// look-ups of the same name cost one map lookup and keep the spelling even
// after the file is gone.
//
// The name look-ups here call the host directly (lstat, opendir), not through
// the Syscalls seam: the seam is for faults of file operations, and a test
// that injects, say, a failing lstat should see that failure in the
// operation it tests, not in the resolution of the name.
#include "platform/drives.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <unordered_map>
#include <vector>

#include "platform/syscalls.h"

namespace neb::platform {

namespace {

using Parts = std::vector<std::string>;

struct Drive {
  bool mounted = false;
  std::string host;  // host directory as configured, normalised ("/" for c:)
  Parts host_parts;  // its components
  Parts real_parts;  // components of its realpath (to map the working directory)
  Parts current;     // current directory on the drive, DOS components
};

struct State {
  bool ready = false;
  std::array<Drive, 26> drives;
  int current_drive = 2;  // c:
  // Lower-cased full DOS path -> host path.
  std::unordered_map<std::string, std::string> spellings;
};

State& St() {
  static State state;
  return state;
}

bool IsSep(char c) { return c == '/' || c == '\\'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Appends the components of `text` (either separator) to `parts`, resolving
// "." and ".." in the text; ".." at the root stays at the root.
void AppendParts(Parts& parts, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSep(text[i])) ++i;
    size_t j = i;
    while (j < text.size() && !IsSep(text[j])) ++j;
    if (j > i) {
      std::string_view part = text.substr(i, j - i);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (part != ".") {
        parts.emplace_back(part);
      }
    }
    i = j;
  }
}

std::string JoinHost(const Drive& d, const Parts& parts, size_t count) {
  std::string out = d.host;
  for (size_t i = 0; i < count; ++i) {
    if (out.empty() || out.back() != '/') out += '/';
    out += parts[i];
  }
  return out;
}

std::string DosKey(int drive, const Parts& parts, size_t count) {
  std::string key;
  key += static_cast<char>('a' + drive);
  key += ":\\";
  for (size_t i = 0; i < count; ++i) {
    if (i) key += '\\';
    key += LowerAscii(parts[i]);
  }
  return key;
}

bool IsPrefix(const Parts& prefix, const Parts& parts) {
  if (prefix.size() > parts.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != parts[i]) return false;
  return true;
}

// Maps host components onto the drive whose host directory is their longest
// prefix. Returns the drive index and leaves the rest in *rest.
int MapHost(const Parts& parts, Parts* rest) {
  State& s = St();
  int best = -1;
  size_t best_len = 0;
  for (int i = 0; i < 26; ++i) {
    const Drive& d = s.drives[i];
    if (!d.mounted) continue;
    for (const Parts* p : {&d.host_parts, &d.real_parts}) {
      if (IsPrefix(*p, parts) && (best < 0 || p->size() > best_len)) {
        best = i;
        best_len = p->size();
      }
    }
  }
  if (best < 0) best = 2;  // c: is "/" and always matches; defensive only
  rest->assign(parts.begin() + static_cast<ptrdiff_t>(best_len), parts.end());
  return best;
}

std::string RealPathOf(const std::string& host) {
  char buf[PATH_MAX];
  if (::realpath(host.c_str(), buf)) return buf;
  return host;
}

// Mounts one NEB_DRIVES entry "x=/dir"; the reason when it cannot.
std::string MountEntry(State& s, std::array<bool, 26>& given, std::string_view entry) {
  if (entry.size() < 3 || !IsLetter(entry[0]) || entry[1] != '=')
    return "NEB_DRIVES: malformed entry \"" + std::string(entry) +
           "\" (expected letter=directory, entries separated by ;)";
  const int idx = Lower(entry[0]) - 'a';
  const std::string letter(1, static_cast<char>('a' + idx));
  const std::string dir(entry.substr(2));
  if (given[idx]) return "NEB_DRIVES: drive " + letter + ": is mounted twice";
  given[idx] = true;
  if (dir[0] != '/')
    return "drive " + letter + ": is mounted on " + dir + ", which is not an absolute path";
  Parts parts;
  AppendParts(parts, std::string_view(dir));
  std::string host = "/";
  for (size_t i = 0; i < parts.size(); ++i) host += (i ? "/" : "") + parts[i];
  if (idx == 2)
    return parts.empty() ? "" : "drive c: is the host root / and cannot be mounted on " + dir;
  struct stat st;
  if (Sys().stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return "drive " + letter + ": is mounted on " + dir + ", which is not a directory";
  Drive& d = s.drives[idx];
  d.mounted = true;
  d.host = host;
  d.host_parts = parts;
  AppendParts(d.real_parts, RealPathOf(host));
  return "";
}

// Mounts every entry of the ";"-separated list; the first reason any entry
// gave, or "" when all were good. A bad entry does not stop the others.
std::string MountDrives(State& s, std::string_view list) {
  std::string first_error;
  std::array<bool, 26> given{};
  size_t pos = 0;
  while (pos <= list.size() && !list.empty()) {
    size_t end = list.find(';', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) {
      if (end >= list.size()) break;
      continue;
    }
    const std::string error = MountEntry(s, given, entry);
    if (first_error.empty()) first_error = error;
  }
  return first_error;
}

// Takes the current drive and directory from the host working directory,
// whose components are exact host spellings.
std::string StartCurrentDirectory(State& s) {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf))
    return std::string("the working directory cannot be read: ") + strerror(errno);
  Parts cwd;
  AppendParts(cwd, std::string_view(buf));
  Parts rest;
  s.current_drive = MapHost(cwd, &rest);
  s.drives[s.current_drive].current = rest;
  const Drive& d = s.drives[s.current_drive];
  for (size_t i = 1; i <= rest.size(); ++i)
    s.spellings[DosKey(s.current_drive, rest, i)] = JoinHost(d, rest, i);
  return "";
}

// Reads the table from NEB_DRIVES and the current directories from the
// working directory. Never fails when error is null (lazy start).
bool Init(std::string* error) {
  State& s = St();
  s = State{};
  s.ready = true;
  s.drives[2].mounted = true;
  s.drives[2].host = "/";
  const char* env = getenv("NEB_DRIVES");
  std::string reason = MountDrives(s, env ? env : "");
  const std::string cwd_reason = StartCurrentDirectory(s);
  if (reason.empty()) reason = cwd_reason;
  if (error && !reason.empty()) *error = reason;
  return reason.empty();
}

void EnsureReady() {
  if (!St().ready) Init(nullptr);
}

bool Exists(const std::string& host) {
  struct stat st;
  return Sys().lstat(host.c_str(), &st) == 0;
}

// The first case-insensitive match of `name` in host directory `dir`, in
// byte order; empty when there is none (or the directory cannot be read).
std::string ScanFor(const std::string& dir, const std::string& name) {
  DIR* dp = ::opendir(dir.c_str());
  if (!dp) return "";
  std::string best;
  while (struct dirent* e = ::readdir(dp)) {
    std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (SameIgnoringCase(entry, name) && (best.empty() || entry < best)) best = entry;
  }
  ::closedir(dp);
  return best;
}

// The host spelling of one component under host directory `host`, given
// the spellings found so far; sets parent_missing when nothing matches, so
// the given spelling is used from there on (the file can then be created).
std::string ResolveComponent(State& s, const std::string& key, const std::string& host,
                             const std::string& part, bool typed_first, bool& parent_missing) {
  const std::string base = host.back() == '/' ? host : host + '/';
  const std::string exact = base + part;
  if (typed_first && !parent_missing && Exists(exact)) return s.spellings[key] = exact;
  auto it = s.spellings.find(key);
  if (it != s.spellings.end()) return it->second;
  if (parent_missing) return exact;
  if (Exists(exact)) return s.spellings[key] = exact;
  const std::string found = ScanFor(host, part);
  if (found.empty()) {
    parent_missing = true;
    return exact;
  }
  return s.spellings[key] = base + found;
}

// Resolves drive `drive`, components `parts` to a host path, component by
// component, remembering every spelling found. With typed_first an exact
// match beats a remembered spelling (the user's typed text); otherwise a
// remembered spelling wins.
std::string Resolve(int drive, const Parts& parts, bool typed_first) {
  State& s = St();
  if (!typed_first) {
    auto it = s.spellings.find(DosKey(drive, parts, parts.size()));
    if (it != s.spellings.end()) return it->second;
  }
  std::string host = s.drives[drive].host;
  bool parent_missing = false;
  for (size_t i = 0; i < parts.size(); ++i)
    host = ResolveComponent(s, DosKey(drive, parts, i + 1), host, parts[i], typed_first,
                            parent_missing);
  return host;
}

// Splits a full DOS path "x:\..." into drive index and components.
bool SplitDos(std::string_view dos, int* drive, Parts* parts) {
  if (dos.size() < 3 || !IsLetter(dos[0]) || dos[1] != ':' || !IsSep(dos[2])) return false;
  *drive = Lower(dos[0]) - 'a';
  parts->clear();
  AppendParts(*parts, dos.substr(2));
  return true;
}

}  // namespace

bool DrivesInit(std::string* error) {
  std::string ignored;
  return Init(error ? error : &ignored);
}

bool DriveMounted(char letter) {
  EnsureReady();
  if (!IsLetter(letter)) return false;
  return St().drives[Lower(letter) - 'a'].mounted;
}

std::optional<std::string> ExpandPath(std::string_view typed) {
  EnsureReady();
  State& s = St();
  int drive = s.current_drive;
  Parts parts;
  if (!typed.empty() && typed[0] == '/') {
    Parts host;
    AppendParts(host, typed);
    drive = MapHost(host, &parts);
  } else if (typed.size() >= 2 && IsLetter(typed[0]) && typed[1] == ':') {
    drive = Lower(typed[0]) - 'a';
    std::string_view rest = typed.substr(2);
    if (rest.empty() || !IsSep(rest[0])) parts = s.drives[drive].current;
    AppendParts(parts, rest);
  } else if (!typed.empty() && typed[0] == '\\') {
    AppendParts(parts, typed);
  } else {
    parts = s.drives[drive].current;
    AppendParts(parts, typed);
  }
  std::string out;
  out += static_cast<char>('a' + drive);
  out += ":\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  if (out.size() > kMaxPath) return std::nullopt;
  if (s.drives[drive].mounted) Resolve(drive, parts, /*typed_first=*/true);
  return out;
}

std::optional<std::string> HostPath(std::string_view dos_path) {
  EnsureReady();
  int drive = 0;
  Parts parts;
  if (!SplitDos(dos_path, &drive, &parts)) return std::nullopt;
  if (!St().drives[drive].mounted) return std::nullopt;
  return Resolve(drive, parts, /*typed_first=*/false);
}

void RememberSpelling(std::string_view dos_path, std::string_view host_path) {
  EnsureReady();
  int drive = 0;
  Parts parts;
  if (!SplitDos(dos_path, &drive, &parts)) return;
  St().spellings[DosKey(drive, parts, parts.size())] = std::string(host_path);
}

char DriveOf(std::string_view dos_path) {
  if (dos_path.size() >= 2 && IsLetter(dos_path[0]) && dos_path[1] == ':') return Lower(dos_path[0]);
  return 0;
}

void DrivesReset() { St() = State{}; }

}  // namespace neb::platform
