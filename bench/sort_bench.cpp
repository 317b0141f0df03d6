// Times the index sort alone on the orders that real archives have, beside
// a shuffled order of the same keys, and checks each result is sorted and
// holds every record once. The 200,000 keys that rise and then fall were a
// unit test once; at that size they belong here.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/cores.h"
#include "platform/pool.h"
#include "store/index.h"

using namespace neb;

namespace {

constexpr size_t kKeyLength = 48;

/// Big-endian number in the last bytes of a 48-byte key, so byte order is
/// number order; the front stands for a subject shared by many keys.
std::string Key(uint32_t v) {
  std::string key = "SUBJECT OF SOME LENGTH";
  key.resize(kKeyLength, ' ');
  for (size_t b = 0; b < 4; ++b) key[kKeyLength - 1 - b] = static_cast<char>((v >> (8 * b)) & 0xFF);
  return key;
}

MessageIndex* BareIndex(const std::vector<uint32_t>& values, platform::Pool& pool) {
  std::vector<uint8_t> entries(values.size() * (kKeyLength + 4));
  for (size_t n = 0; n < values.size(); ++n) {
    uint8_t* e = entries.data() + n * (kKeyLength + 4);
    std::memcpy(e, Key(values[n]).data(), kKeyLength);
    const auto recno = static_cast<uint32_t>(n);
    std::memcpy(e + kKeyLength, &recno, 4);
  }
  return IndexFromEntries(std::move(entries), kKeyLength, pool);
}

/// Sorts and checks; returns the seconds the sort took, or -1 when wrong.
double TimeSort(const std::vector<uint32_t>& values) {
  platform::Pool pool(platform::CoreCount());
  const std::unique_ptr<MessageIndex, void (*)(MessageIndex*)> index(
      BareIndex(values, pool), [](MessageIndex* p) { IndexFree(p); });
  MessageIndex& x = *index;
  const auto start = std::chrono::steady_clock::now();
  IndexSort(x);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<uint32_t> seen(values.size(), 0);
  for (size_t k = 0; k < IndexCount(x); ++k) {
    const uint8_t* e = IndexEntries(x).data() + k * (kKeyLength + 4);
    if (k > 0 && std::memcmp(e - (kKeyLength + 4), e, kKeyLength) > 0) return -1;
    const auto recno = static_cast<size_t>(IndexRecNoAt(x, k));
    if (recno >= seen.size() || seen[recno]++) return -1;
  }
  return seconds;
}

std::vector<uint32_t> Order(const std::string& name, size_t n, std::mt19937& random) {
  std::vector<uint32_t> v(n);
  // About one key in twenty repeated, as duplicates are in an archive.
  const uint32_t range = static_cast<uint32_t>(n - n / 20);
  for (auto& k : v) k = random() % range;
  if (name == "appended") {
    std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.begin() + static_cast<std::ptrdiff_t>(n - n / 2));
  } else if (name == "joined") {
    std::sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2));
    std::sort(v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.end());
  } else if (name == "rise-fall") {
    for (size_t k = 0; k < n; ++k) v[k] = static_cast<uint32_t>(k < n / 2 ? k : n - k);
  } else if (name == "sorted") {
    std::sort(v.begin(), v.end());
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int a = 1; a < argc; ++a) sizes.push_back(std::strtoul(argv[a], nullptr, 10));
  if (sizes.empty()) sizes = {200000, 800000};
  int status = 0;
  std::printf("%-10s %10s %10s %8s\n", "order", "keys", "seconds", "ratio");
  for (size_t n : sizes) {
    std::mt19937 random(static_cast<unsigned>(n));
    double shuffled = 0;
    for (const char* name : {"shuffled", "appended", "joined", "rise-fall", "sorted"}) {
      const double s = TimeSort(Order(name, n, random));
      if (s < 0) {
        std::printf("%-10s %10zu   NOT SORTED\n", name, n);
        status = 1;
        continue;
      }
      if (std::string(name) == "shuffled") shuffled = s;
      std::printf("%-10s %10zu %10.3f %8.2f\n", name, n, s, shuffled > 0 ? s / shuffled : 0.0);
    }
  }
  return status;
}
