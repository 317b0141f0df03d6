// Writes a large synthetic CIS Mail archive for the benchmarks: realistic
// header lines, bodies of a few hundred bytes, CR LF line ends, one message
// in twenty repeated as an exact duplicate, and a Ctrl-Z at the end.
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
  for (int l = 0, n = 4 + Pick(10); l < n; ++l) {
    std::string line;
    for (int w = 0, k = 3 + Pick(9); w < k; ++w) line += std::string(w ? " " : "") + kWords[Pick(23)];
    m += line + "\r\n";
  }
  return m + "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: gen_archive FILE MESSAGES\n");
    return 2;
  }
  FILE* out = fopen(argv[1], "wb");
  if (!out) {
    perror(argv[1]);
    return 1;
  }
  long count = strtol(argv[2], nullptr, 10);
  std::string last;
  for (long i = 0; i < count; ++i) {
    std::string m = (i > 0 && Pick(20) == 0) ? last : Message();
    fwrite(m.data(), 1, m.size(), out);
    last = m;
  }
  fputc(26, out);
  return fclose(out) == 0 ? 0 : 1;
}
