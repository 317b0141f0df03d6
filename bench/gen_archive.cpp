// Writes a large synthetic CIS Mail archive for the benchmarks: realistic
// header lines, bodies of a few hundred bytes (about 265 bytes a message in
// all with "short"), CR LF line ends, one message in twenty repeated as an
// exact duplicate, and a Ctrl-Z at the end. Orders other than the shuffled
// one: "appended" (an archive appended to itself), "joined" (two archives
// sorted by key, joined), "rise-fall" (keys that rise, then fall).
// "bytes=N" writes messages up to exactly N bytes instead of a count.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

uint64_t state = 0x9E3779B97F4A7C15ull;

uint64_t Next() {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int Pick(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }

const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* kWords[] = {"modem", "settings", "library", "upload", "forum", "meeting",
                        "printer", "driver", "registration", "shareware", "conference",
                        "transcript", "sysop", "message", "archive", "question", "answer",
                        "update", "version", "problem", "thanks", "schedule", "review"};
const char* kNames[] = {"Ann Lee", "Bob Carter", "Carol Diaz", "Dan Evans", "Eve Fischer",
                        "Frank Green", "Gina Hart", "Hal Ito", "Ivy Jones", "Jack King"};

bool short_bodies = false;

std::string Message() {
  char date[64];
  if (Pick(2))
    snprintf(date, sizeof date, "Date:  %02d-%s-%02d %02d:%02d EST\r\n", 1 + Pick(28),
             kMonths[Pick(12)], 90 + Pick(5), Pick(24), Pick(60));
  else
    snprintf(date, sizeof date, "Date:  %02d-%s-%02d %02d:%02d:%02d\r\n", 1 + Pick(28),
             kMonths[Pick(12)], 90 + Pick(5), Pick(24), Pick(60), Pick(60));
  std::string m = date;
  char from[96];
  snprintf(from, sizeof from, "From:%s%s [7%04d,%d]\r\n", Pick(50) ? "  " : "!`",
           kNames[Pick(10)], Pick(10000), Pick(5000));
  m += from;
  std::string subj = Pick(3) ? "" : "Re: ";
  for (int w = 0, n = 2 + Pick(4); w < n; ++w) subj += std::string(w ? " " : "") + kWords[Pick(23)];
  m += "Subj:  " + subj + "\r\n\r\n";
  const int lines = short_bodies ? 2 + Pick(3) : 4 + Pick(10);
  for (int l = 0; l < lines; ++l) {
    std::string line;
    const int words = short_bodies ? 3 + Pick(8) : 3 + Pick(9);
    for (int w = 0; w < words; ++w) line += std::string(w ? " " : "") + kWords[Pick(23)];
    m += line + "\r\n";
  }
  return m + "\r\n";
}

const char* kMonthNumbers[] = {"01", "02", "03", "04", "05", "06",
                               "07", "08", "09", "10", "11", "12"};

/// Roughly the key neb sorts by: the upper-cased subject in 30 columns,
/// then the date as YYMMDD and the time.
std::string SortKey(const std::string& m) {
  const size_t subj = m.find("Subj:  ") + 7;
  std::string key = m.substr(subj, m.find('\r', subj) - subj);
  for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  key.resize(30, ' ');
  const std::string month = m.substr(10, 3);
  for (int k = 0; k < 12; ++k)
    if (month == kMonths[k]) key += kMonthNumbers[k];
  return key + m.substr(14, 2) + m.substr(7, 2) + m.substr(17, 8);
}

void SortByKey(std::vector<std::string>& v, size_t from, size_t to) {
  std::vector<std::pair<std::string, size_t>> keyed;
  for (size_t k = from; k < to; ++k) keyed.emplace_back(SortKey(v[k]), k);
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> sorted;
  for (auto& [key, k] : keyed) sorted.push_back(std::move(v[k]));
  std::move(sorted.begin(), sorted.end(), v.begin() + static_cast<std::ptrdiff_t>(from));
}

/// The next message of the shuffled order, one in twenty repeating the last.
std::string NextMessage(long i, std::string& last) {
  std::string m = (i > 0 && Pick(20) == 0) ? last : Message();
  last = m;
  return m;
}

/// `count` messages in one of the named orders.
std::vector<std::string> Ordered(long count, const std::string& order) {
  std::vector<std::string> v;
  std::string last;
  const long made = order == "appended" ? count / 2 : count;
  for (long i = 0; i < made; ++i) v.push_back(NextMessage(i, last));
  if (order == "appended") {
    for (long i = 0; i < count - made; ++i) v.push_back(v[static_cast<size_t>(i)]);
  } else if (order == "joined") {
    SortByKey(v, 0, v.size() / 2);
    SortByKey(v, v.size() / 2, v.size());
  } else if (order == "rise-fall") {
    SortByKey(v, 0, v.size());
    std::vector<std::string> rf;
    for (size_t k = 0; k < v.size(); k += 2) rf.push_back(v[k]);
    for (size_t k = v.size() % 2 == 0 ? v.size() : v.size() - 1; k >= 2; k -= 2) rf.push_back(v[k - 1]);
    v.swap(rf);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr,
            "usage: gen_archive FILE MESSAGES|bytes=N [short] "
            "[shuffled|appended|joined|rise-fall]\n");
    return 2;
  }
  std::string order = "shuffled";
  for (int a = 3; a < argc; ++a) {
    if (std::string(argv[a]) == "short")
      short_bodies = true;
    else
      order = argv[a];
  }
  FILE* out = fopen(argv[1], "wb");
  if (!out) {
    perror(argv[1]);
    return 1;
  }
  const std::string size_arg = argv[2];
  if (size_arg.rfind("bytes=", 0) == 0) {
    // Up to exactly N bytes, the Ctrl-Z included: messages while a whole
    // one fits, then the last one filled up with a line of blanks.
    const long long want = std::strtoll(size_arg.c_str() + 6, nullptr, 10);
    long long written = 0;
    std::string last;
    for (long i = 0;; ++i) {
      std::string m = NextMessage(i, last);
      if (written + static_cast<long long>(m.size()) + 4096 > want - 1) {
        const long long room = want - 1 - written;
        std::string tail = Message();
        if (static_cast<long long>(tail.size()) + 2 > room) tail = "";
        tail += std::string(static_cast<size_t>(room - static_cast<long long>(tail.size()) - 2), ' ') + "\r\n";
        fwrite(tail.data(), 1, tail.size(), out);
        break;
      }
      fwrite(m.data(), 1, m.size(), out);
      written += static_cast<long long>(m.size());
    }
  } else {
    const long count = strtol(argv[2], nullptr, 10);
    if (order == "shuffled") {
      std::string last;
      for (long i = 0; i < count; ++i) {
        const std::string m = NextMessage(i, last);
        fwrite(m.data(), 1, m.size(), out);
      }
    } else {
      for (const std::string& m : Ordered(count, order)) fwrite(m.data(), 1, m.size(), out);
    }
  }
  fputc(26, out);
  return fclose(out) == 0 ? 0 : 1;
}
