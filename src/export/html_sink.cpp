// Messages arrive in file order, one at a time; what the pages list of
// them stays in memory. Once all are in, the pages are written in date
// order, each message's text read again from the input as its page is made.
#include "export/html_sink.h"

#include <errno.h>

#include <algorithm>
#include <cstring>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "export/html_assets.h"
#include "export/html_text.h"
#include "platform/cores.h"
#include "platform/files.h"

namespace neb {

namespace {

constexpr size_t kPageMessages = 1000;   // the most messages a page lists
constexpr size_t kRowsPerPiece = 1000;   // search rows per script file; search.js agrees
constexpr size_t kTopSenders = 20;
constexpr unsigned kMostWriters = 16;     // threads that write the pages; the output does not depend on it
constexpr unsigned kWordShares = 64;      // of the search index's pieces, gathered each on a thread
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'";
constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

struct Entry {
  bool marked = false;
  int month = -1;
  int64_t instant = 0;
  int64_t size = 0;
  // Texts live in the batches the site keeps: entries stay small and are
  // copied, not moved string by string, and freed in a few large blocks.
  std::string_view digest, date, sender, subject;
  uint32_t conversation = 0;
  uint32_t sender_id = 0;
  int64_t input_at = 0;    // where its bytes start in the input
  uint32_t page = 0;       // set once all are in
  std::string_view anchor;  // the digest; "-2", "-3"... added for copies of one message
};

struct Page {
  std::string name;  // without ".html"
  int month = -1;
  size_t first = 0, count = 0;  // positions in date order
  int number = 1, of = 1;
};

// The words of one month page's messages, gathered as the page is made:
// each with the positions of its messages, in date order.
// Flat, as many pages hold thousands of words each.
struct PageWords {
  std::string text;                 // the distinct words, one after the other
  std::vector<uint32_t> word_at;    // where each starts in text; one more ends the last
  std::vector<uint32_t> first;      // where each one's positions start; one more ends the last
  std::vector<uint32_t> positions;  // of each word's messages, a word's after the one before
  std::vector<uint32_t> by_share;   // the words, share after share of the search index
  std::vector<uint32_t> share_at;   // where each share starts in by_share; one more ends the last
  size_t Count() const { return word_at.size() - 1; }
  std::string_view Word(size_t k) const {
    return std::string_view(text).substr(word_at[k], word_at[k + 1] - word_at[k]);
  }
};

// A slot of an open table of texts (words, senders, conversations): all a
// lookup needs but the text's bytes, in one place.
struct TextSlot {
  uint64_t hash = 0;
  uint32_t number = 0;  // the text's number + 1, 0 for an empty slot
  uint32_t size = 0;
};

// Numbers distinct texts in the order they first come: an open table of
// their hashes, so a lookup is one or two visits to one array.
struct TextIds {
  std::vector<TextSlot> slots;
  std::vector<std::string_view> texts;  // of each id
};

// What the date order of an entry is made of, kept apart as the entries
// come in, so that ordering them need not read the entries themselves.
struct DateKey {
  int64_t instant;
  int month;
};

// Leaves the elements of a vector unset where it would fill them with
// zeros: the entries are copied into date order on several threads, and
// zeroing the new vector first, on one thread, took longer than the copy.
template <typename T>
struct LeftUnset : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = LeftUnset<U>;
  };
  LeftUnset() = default;
  template <typename U>
  LeftUnset(const LeftUnset<U>&) {}
  template <typename U>
  void construct(U*) {}
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

using Entries = std::vector<Entry, LeftUnset<Entry>>;
// Filled on several threads as the entries are read back.
template <typename T>
using Unset = std::vector<T, LeftUnset<T>>;

// A message as it came in: its prepared form, read on a thread of its own
// while the rest come in.
struct Arrival {
  std::string_view converted;
  int64_t input_at = 0;
};

// The batches that came in, handed from the thread that takes them in
// file order to the readers, which read them back meanwhile: one the
// entries, one the digests. So neither the taking nor the reading holds up
// the parser, and the pages need not wait for it once the last message is in.
struct Feed {
  static constexpr size_t kReaders = 2;
  std::vector<Arrival> filling;  // the batch coming in, on the taking thread
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::vector<Arrival>> batches;  // whole, in file order
  std::array<size_t, kReaders> read{};       // batches each reader is done with
  bool sealed = false;                       // no batch comes any more
  platform::Pool* pool = nullptr;
  std::array<platform::Pool::Job*, kReaders> readers{};  // null: read at the end on the caller
  int64_t input_size = 0;                    // to foresee how many entries come
  int error = 0;                             // why a batch could not be read
};

struct Site {
  std::deque<std::string> kept;  // every batch as the conversion threads made it
  Feed feed;
  std::vector<std::string> anchors;  // of later copies, a block for each share of the entries
  Entries entries;  // file order, then date order
  Entries spare;    // the entries in file order, once they are in date order
  Unset<uint32_t> conversation_at, sender_at;  // of each entry in date order
  int first_month = INT32_MAX, last_month = -1;  // of the dated entries
  int64_t input_end = 0;                         // where the last message's bytes end
  Unset<DateKey> dates;                          // of each entry, in file order
  TextIds conversation_ids;
  TextIds sender_ids;
  TextIds digest_ids;
  std::vector<uint32_t> copies_seen;  // of each digest's number, the copies of its message so far
  // Of each entry in file order: 1 for the first of its bytes, 2 for the
  // next copy... Copies share their date too, so this is their date order.
  Unset<uint32_t> copy_number;
  std::mutex lock;                // the pages are written on several threads
  std::vector<std::string> made;  // files and folders made, in order
};

Site& SiteOf(Mailbox& box) { return *static_cast<Site*>(box.state.get()); }

std::string FileName(std::string_view page) { return std::string(page) + ".html"; }

// A quick hash for the tables of words, senders and conversations: their
// keys are short, and no table's order reaches the output.
uint64_t QuickHash(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    h = (h ^ v) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  // The last bytes by whole loads: a load of bytes stored one by one
  // would wait for the stores.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t rest = s.size() - i;
  uint64_t v = 0;
  if (rest > 0 && s.size() >= 8) {
    std::memcpy(&v, p + s.size() - 8, 8);
  } else if (rest >= 4) {
    uint32_t low, high;
    std::memcpy(&low, p + i, 4);
    std::memcpy(&high, p + s.size() - 4, 4);
    v = uint64_t{high} << 32 | low;
  } else if (rest > 0) {
    v = uint64_t{p[i]} << 16 | uint64_t{p[i + rest / 2]} << 8 | p[s.size() - 1];
  }
  h = (h ^ v) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 29);
}

struct QuickHasher {
  size_t operator()(std::string_view s) const { return QuickHash(s); }
};

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The bytes that may need more than themselves; the runs between them go
  // out whole.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<size_t>(c)] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&', '\xE2'}) t[c] = true;
    return t;
  }();
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    size_t run = i;
    while (run < text.size() && !kSpecial[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    if ((i = run) == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";  // line ends to older scripts
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

std::string MonthTitle(int month) {
  if (month < 0) return "Without a date";
  return std::string(kMonthNames[static_cast<size_t>(month % 12)]) + " " + std::to_string(month / 12);
}

std::string MonthStem(int month) {
  if (month < 0) return "undated";
  const int m = month % 12 + 1;
  return std::to_string(month / 12) + (m < 10 ? "-0" : "-") + std::to_string(m);
}

std::string Count(size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

void AppendPageStart(std::string& out, const std::string& source, const std::string& title) {
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  out += kPolicy;
  out += "\">\n<meta name=\"referrer\" content=\"no-referrer\">\n<title>";
  AppendEscaped(out, title);
  out += "</title>\n<link rel=\"icon\" href=\"data:,\">\n"
         "<link rel=\"stylesheet\" href=\"style.css\">\n"
         "<script src=\"search.js\" defer></script>\n</head>\n<body>\n<header>\n<nav><a href=\"index.html\">";
  AppendEscaped(out, source);
  out += "</a><a href=\"conversations.html\">Conversations</a><a href=\"senders.html\">Senders</a></nav>\n"
         "<div id=\"search\" hidden><input id=\"q\" type=\"search\" placeholder=\"Search every message\" "
         "aria-label=\"Search every message\" autocomplete=\"off\">\n"
         "<p id=\"found\" aria-live=\"polite\"></p><ol id=\"results\"></ol></div>\n</header>\n<main>\n";
}

void AppendPageEnd(std::string& out) { out += "</main>\n</body>\n</html>\n"; }

// Writes `bytes` into `file`, opened (unless `err`) for the file `name` of
// the folder being built, and closes it; false with the failure recorded
// under the file's final name.
bool WriteAndClose(Mailbox& box, platform::HostFile& file, int err, const std::string& name,
                   std::string_view bytes) {
  Site& site = SiteOf(box);
  if (err == 0) err = platform::HostWriteAll(file, bytes.data(), bytes.size());
  // On its way to the disk while the other pages are made: the flush at
  // the end then has little left to wait for.
  if (err == 0) platform::HostStartWriteback(file, 0, static_cast<int64_t>(bytes.size()));
  const int close_err = platform::HostClose(file);
  if (err == 0) err = close_err;
  if (err == 0) return true;
  std::lock_guard<std::mutex> guard(site.lock);
  return MailboxFail(box, err, box.final_path + "/" + name);
}

// Writes one new file of the folder being built, as WriteAndClose.
bool WriteFile(Mailbox& box, const std::string& name, std::string_view bytes) {
  Site& site = SiteOf(box);
  platform::HostFile file;
  int err = platform::HostCreateNew(file, box.temp_path + "/" + name, box.file_mode);
  if (err == 0) {
    std::lock_guard<std::mutex> guard(site.lock);
    site.made.push_back(name);
  }
  return WriteAndClose(box, file, err, name, bytes);
}

// The files of the pages, made empty ahead of them on one thread, in the
// order the tasks write them: made by every thread at once, as each page
// was done, the threads mostly waited on each other for the folder.
struct MadeAhead {
  std::vector<std::string> names;
  std::vector<int> errors;      // of each; set before `made` counts it
  std::atomic<size_t> made{0};  // how many have been tried
};

void MakeAhead(Mailbox& box, MadeAhead& files) {
  Site& site = SiteOf(box);
  // However this ends, every file counts as tried: a page waits for its own.
  struct Settle {
    std::atomic<size_t>& made;
    size_t all;
    ~Settle() {
      made.store(all);
      made.notify_all();
    }
  } settle{files.made, files.names.size()};
  for (size_t i = 0; i < files.names.size(); ++i) {
    const std::string path = box.temp_path + "/" + files.names[i];
    platform::HostFile file;
    int err;
    {
      // Named as made first, so that no file is there that removing the
      // folder would not know of.
      std::lock_guard<std::mutex> guard(site.lock);
      site.made.push_back(files.names[i]);
      err = platform::HostCreateNew(file, path, box.file_mode);
      if (err != 0) site.made.pop_back();
    }
    if (err == 0) err = platform::HostClose(file);
    files.errors[i] = err;
    files.made.store(i + 1);
    files.made.notify_all();
  }
}

// Writes file `i` of `files` once it is made, as WriteAndClose.
bool WriteMadeAhead(Mailbox& box, MadeAhead& files, size_t i, std::string_view bytes) {
  for (size_t made; (made = files.made.load()) <= i;) files.made.wait(made);
  platform::HostFile file;
  int err = files.errors[i];
  if (err == 0) err = platform::HostOpenWrite(file, box.temp_path + "/" + files.names[i]);
  return WriteAndClose(box, file, err, files.names[i], bytes);
}

// True when the n bytes at a and at b are the same: words are short, and
// a call to memcmp for each cost more than the comparing.
bool SameBytes(const char* a, const char* b, size_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// What a thread keeps from one task to the next: buffers that hold their
// room, so that page after page is not made in fresh memory.
// The words of a page met last, by their bytes: most words of a body
// come again and again, and are found here without a hash or a search of
// the page's table. A word of up to 16 bytes is told by its first and last
// eight and its size; longer ones are not kept.
struct RecentWords {
  struct Slot {
    uint64_t head = 0, tail = 0;
    uint32_t size = 0;       // 0 for an empty slot
    uint32_t word = 0;       // its number among the page's words
    uint32_t counted = 0;    // the position it was last counted at
  };
  std::array<Slot, 256> slots;
};

struct Scratch {
  std::string out;   // the page being made
  std::string text;  // a message's bytes
  WordList list;     // a message's words
  RecentWords recent;
  std::vector<TextSlot> slots;   // a page's table of words
  std::vector<uint32_t> last_seen;  // of each of a page's words, the position it was last counted at
  std::vector<std::pair<uint32_t, uint32_t>> hits;  // (word, position) of a page's messages
};

// Runs task(0, scratch) ... task(count - 1, scratch) on a thread per core,
// up to kMostWriters, fewer when the system has none to give, each thread
// with a scratch of its own; false once a task fails, and the rest are skipped.
template <typename Task>
bool InParallel(Mailbox& box, size_t count, Task task) {
  std::atomic<size_t> next{0};
  std::atomic<bool> ok{true};
  auto run = [&] {
    Scratch scratch;
    for (size_t i = 0; ok && (i = next++) < count;) {
      try {
        if (!task(i, scratch)) ok = false;
      } catch (const std::bad_alloc&) {
        std::lock_guard<std::mutex> guard(SiteOf(box).lock);
        MailboxFail(box, ENOMEM, box.final_path);
        ok = false;
      }
    }
  };
  // Running out of memory on any of them fails the result here, rather
  // than ending the process under the others.
  const std::new_handler handler = std::set_new_handler(nullptr);
  // Shares no thread takes, the caller runs: fewer threads only take longer.
  const size_t writers = box.threads ? std::clamp(box.threads->Cores(), 1u, kMostWriters) : 1;
  const auto shares = static_cast<unsigned>(std::max<size_t>(1, std::min(writers, count)));
  if (box.threads)
    box.threads->Run(shares, [&](unsigned) { run(); });
  else
    run();
  std::set_new_handler(handler);
  return ok;
}

// ---- the sink's steps ----

bool Convert(std::string& out, std::string_view raw) { return AppendHtmlMessage(out, raw); }

// Hands the batch that came in whole to the readers.
void PassOn(Feed& feed) {
  if (feed.filling.empty()) return;
  {
    std::lock_guard<std::mutex> guard(feed.lock);
    feed.batches.push_back(std::move(feed.filling));
  }
  feed.filling = {};
  feed.changed.notify_all();
}

// The batches stay as they are: the entries view them to the end. A new
// batch means the one before is in whole.
std::string_view Keep(Mailbox& box, std::string&& converted) {
  Site& site = SiteOf(box);
  PassOn(site.feed);
  return site.kept.emplace_back(std::move(converted));
}

void ReadFeed(Site& site, size_t reader);

int Make(Mailbox& box, const std::string& path) {
  if (int err = platform::HostMakeDir(path, FolderMode(box.file_mode))) return err;
  auto site = std::make_shared<Site>();
  if (int err = platform::HostMakeDir(path + "/search", FolderMode(box.file_mode))) {
    platform::HostRemoveDir(path);
    return err;
  }
  site->made.push_back("search");
  box.state = site;
  if (box.input) {
    platform::File input;
    input.fd = box.input->fd;
    site->feed.input_size = platform::FileSizeOf(input);
  }
  if (box.threads) {
    site->feed.pool = box.threads;
    for (size_t r = 0; r < Feed::kReaders; ++r)
      site->feed.readers[r] = box.threads->Start([s = site.get(), r] { ReadFeed(*s, r); });
  }
  return 0;
}

// The number of `key` in `ids`, a new one for a new key, which must stay
// where it is to the end.
uint32_t IdOf(TextIds& ids, std::string_view key, uint64_t hash) {
  if (ids.texts.size() * 2 >= ids.slots.size()) {
    // Twice as large, the texts put back in their order.
    const size_t size = std::max<size_t>(1024, ids.slots.size() * 2);
    ids.slots.assign(size, TextSlot{});
    for (uint32_t id = 0; id < ids.texts.size(); ++id) {
      const uint64_t known = QuickHash(ids.texts[id]);
      size_t slot = known & (size - 1);
      while (ids.slots[slot].number != 0) slot = (slot + 1) & (size - 1);
      ids.slots[slot] = {known, id + 1, static_cast<uint32_t>(ids.texts[id].size())};
    }
  }
  const size_t mask = ids.slots.size() - 1;
  size_t slot = hash & mask;
  for (; ids.slots[slot].number != 0; slot = (slot + 1) & mask) {
    const TextSlot& s = ids.slots[slot];
    if (s.hash == hash && s.size == key.size() && ids.texts[s.number - 1] == key) return s.number - 1;
  }
  const auto id = static_cast<uint32_t>(ids.texts.size());
  ids.texts.push_back(key);
  ids.slots[slot] = {hash, id + 1, static_cast<uint32_t>(key.size())};
  return id;
}

// Only noted here, on the thread that takes the batches in file order:
// the reader reads the entries from the prepared forms.
bool Add(Mailbox& box, std::string_view converted, bool) {
  if (!box.input) return MailboxFail(box, EINVAL, box.final_path);  // the pages read it again
  SiteOf(box).feed.filling.push_back({converted, box.input_at});
  return true;
}

// Groups of positions (in date order, or in file order), one group after the other in one
// array: a hundred thousand conversations are not as many vectors.
struct Groups {
  std::vector<uint32_t> members;
  std::vector<uint32_t> starts{0};  // of each group in members; one more ends the last
  size_t size() const { return starts.size() - 1; }
  std::span<const uint32_t> operator[](size_t g) const {
    return {members.data() + starts[g], starts[g + 1] - starts[g]};
  }
};

// Puts each position p in the group group_of(p) (< count), in order.
template <typename GroupOf>
Groups Gather(size_t n, size_t count, GroupOf group_of) {
  Groups groups;
  groups.starts.assign(count + 1, 0);
  for (uint32_t p = 0; p < n; ++p) ++groups.starts[group_of(p) + 1];
  for (size_t g = 1; g <= count; ++g) groups.starts[g] += groups.starts[g - 1];
  groups.members.resize(n);
  std::vector<uint32_t> fill(groups.starts.begin(), groups.starts.end() - 1);
  for (uint32_t p = 0; p < n; ++p) groups.members[fill[group_of(p)]++] = p;
  return groups;
}

// ---- the entries, read while the messages come in ----

// About as many entries as the first batch foretells, for room made once
// for them, so that they are not copied as they grow: a guess too small
// only costs that, and one too large only address space, as the room is
// not touched.
size_t Foreseen(const Site& site, const std::vector<Arrival>& first) {
  if (first.size() < 2 || site.feed.input_size <= 0) return 0;
  const int64_t span = first.back().input_at - first.front().input_at;
  if (span <= 0) return 0;
  const int64_t expected =
      site.feed.input_size / span * static_cast<int64_t>(first.size() - 1) * 9 / 8 + 1024;
  return static_cast<size_t>(std::min<int64_t>(expected, site.feed.input_size / 16 + 1024));
}

// Makes room for `n` more in each of `vectors`; without the memory, they
// grow as they come instead.
template <typename... Vectors>
void MakeRoom(size_t n, Vectors&... vectors) {
  try {
    (vectors.reserve(n), ...);
  } catch (const std::bad_alloc&) {
  }
}

// The entries of one batch, appended in file order with the numbers of
// their conversation and sender; false on bytes the conversion did not make.
bool ReadBatch(Site& site, const std::vector<Arrival>& batch) {
  if (site.entries.empty()) MakeRoom(Foreseen(site, batch), site.entries, site.dates);
  for (const Arrival& arrival : batch) {
    HtmlMessage m;
    if (!ReadHtmlMessage(arrival.converted, m)) return false;
    Entry e;
    e.marked = m.marked;
    e.month = m.month;
    e.instant = m.instant;
    e.size = m.size;
    e.digest = m.digest;
    e.date = m.date;
    e.subject = m.subject;
    e.sender = m.sender;
    e.input_at = arrival.input_at;
    e.conversation = IdOf(site.conversation_ids, m.conversation, QuickHash(m.conversation));
    e.sender_id = IdOf(site.sender_ids, m.sender, QuickHash(m.sender));
    site.entries.push_back(e);
    site.dates.push_back({e.instant, e.month});
    if (e.month >= 0) {
      site.first_month = std::min(site.first_month, e.month);
      site.last_month = std::max(site.last_month, e.month);
    }
    site.input_end = std::max(site.input_end, e.input_at + e.size);
  }
  return true;
}

// Counts the copies of each message of a batch by its digest, in file
// order. Bytes the entries' reader fails on it skips.
void CountCopies(Site& site, const std::vector<Arrival>& batch) {
  if (site.copy_number.empty())
    MakeRoom(Foreseen(site, batch), site.copy_number, site.copies_seen, site.digest_ids.texts);
  for (const Arrival& arrival : batch) {
    HtmlMessage m;
    if (!ReadHtmlMessage(arrival.converted, m)) return;
    const uint32_t id = IdOf(site.digest_ids, m.digest, QuickHash(m.digest));
    if (id == site.copies_seen.size()) site.copies_seen.push_back(0);
    site.copy_number.push_back(++site.copies_seen[id]);
  }
}

// Reader `reader` reads each batch as it is handed on, until the feed is
// sealed and it has read them all; after a failure it reads no more.
void ReadFeed(Site& site, size_t reader) {
  Feed& feed = site.feed;
  std::unique_lock<std::mutex> guard(feed.lock);
  for (size_t& next = feed.read[reader];; ++next) {
    feed.changed.wait(guard, [&] { return feed.sealed || next < feed.batches.size(); });
    if (next >= feed.batches.size() || feed.error != 0) return;
    const std::vector<Arrival>& batch = feed.batches[next];  // a deque's elements stay put
    guard.unlock();
    int error = 0;
    try {
      if (reader == 0 && !ReadBatch(site, batch)) error = EINVAL;
      if (reader == 1) CountCopies(site, batch);
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
    }
    guard.lock();
    if (feed.error == 0) feed.error = error;
  }
}

// Ends the reading: no batch comes any more, and the reader reads the
// rest (here, when it never started); `unread` drops them instead, for a
// run that stops. Returns the reading's error, or 0.
int SealFeed(Site& site, bool unread) {
  Feed& feed = site.feed;
  if (!unread) PassOn(feed);
  {
    std::lock_guard<std::mutex> guard(feed.lock);
    feed.sealed = true;
    if (unread) feed.error = ECANCELED;
  }
  feed.changed.notify_all();
  for (size_t r = 0; r < Feed::kReaders; ++r) {
    if (feed.readers[r])
      feed.pool->Join(feed.readers[r]);
    else
      ReadFeed(site, r);
  }
  std::deque<std::vector<Arrival>>().swap(feed.batches);
  site.digest_ids = TextIds();
  std::vector<uint32_t>().swap(site.copies_seen);
  return feed.error;
}

// ---- the pages, once every message is in ----

struct Layout {
  std::vector<Page> pages;         // month pages in date order
  Groups conversations;                          // in order of their first message
  std::vector<uint32_t> conversation_rank;       // of each conversation id
  std::vector<size_t> conversation_page;         // number of the page of each conversation's heading
  Groups senders;                                // most messages first
  std::vector<size_t> sender_page;
  std::vector<PageWords> words;                      // of each month page
  const uint8_t* input = nullptr;                    // the input mapped, or null
  MadeAhead* files = nullptr;                        // the month pages' files, then the listings'
};

// Puts the entries in date order: by the month of their Date line, then
// by instant; messages of one instant keep their file order.
bool SortByDate(Mailbox& box, Site& site) {
  const size_t n = site.entries.size();
  // Sorted as small keys: the entries themselves are too large to visit
  // in a sort's order.
  struct Key {
    int month;
    int64_t instant;
    uint32_t entry;
  };
  // Months first, by counting; then each month sorted on its own thread.
  // Months are few and close together: a count for each between the first
  // and the last, and one at the end for the undated.
  int first = site.first_month, last = site.last_month;
  if (first > last) first = last = 0;
  auto bucket = [&](const DateKey& d) {
    return d.month < 0 ? static_cast<size_t>(last - first + 1) : static_cast<size_t>(d.month - first);
  };
  std::vector<size_t> starts(static_cast<size_t>(last - first) + 3, 0);
  for (const DateKey& d : site.dates) ++starts[bucket(d) + 1];
  for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
  std::vector<size_t> bounds;
  for (size_t b = 0; b + 1 < starts.size(); ++b)
    if (starts[b + 1] > starts[b]) bounds.push_back(starts[b]);
  bounds.push_back(n);
  std::vector<Key> keys(n);
  for (uint32_t i = 0; i < n; ++i) {
    const DateKey& d = site.dates[i];
    keys[starts[bucket(d)]++] = {d.month, d.instant, i};
  }
  Unset<DateKey>().swap(site.dates);
  if (!InParallel(box, bounds.size() - 1, [&](size_t m, Scratch&) {
    std::sort(keys.begin() + static_cast<std::ptrdiff_t>(bounds[m]),
              keys.begin() + static_cast<std::ptrdiff_t>(bounds[m + 1]), [](const Key& a, const Key& b) {
                return a.instant != b.instant ? a.instant < b.instant : a.entry < b.entry;
              });
    return true;
  }))
    return false;
  // The entries move into date order once, so the passes below read them
  // one after the other.
  // The conversation and sender of each, in date order, in arrays of their
  // own, for the passes that group them.
  // Each anchor is its digest, but for the later copies of a message.
  Entries sorted(n);
  site.conversation_at.resize(n);
  site.sender_at.resize(n);
  constexpr size_t kShare = 8192;
  site.anchors.resize((n + kShare - 1) / kShare);
  InParallel(box, site.anchors.size(), [&](size_t share, Scratch&) {
    std::vector<uint32_t> copies;
    size_t bytes = 0;
    for (size_t i = share * kShare; i < std::min(n, (share + 1) * kShare); ++i) {
      const Entry& e = site.entries[keys[i].entry];
      sorted[i] = e;
      sorted[i].anchor = e.digest;
      if (site.copy_number[keys[i].entry] > 1) {
        copies.push_back(static_cast<uint32_t>(i));
        bytes += e.digest.size() + 11;
      }
      site.conversation_at[i] = e.conversation;
      site.sender_at[i] = e.sender_id;
    }
    // A later copy's anchor: "-2" after the digest for the second, and so
    // on, in a block that never grows, as the anchors view it.
    std::string& block = site.anchors[share];
    block.reserve(bytes);
    for (const uint32_t i : copies) {
      const size_t at = block.size();
      block += sorted[i].digest;
      block += '-';
      block += std::to_string(site.copy_number[keys[i].entry]);
      sorted[i].anchor = std::string_view(block).substr(at);
    }
    return true;
  });
  Unset<uint32_t>().swap(site.copy_number);
  site.entries.swap(sorted);
  // Given back beside the grouping, not on the way to it.
  site.spare.swap(sorted);
  return true;
}

// A month's messages in pages of at most kPageMessages.
void PageMonths(Site& site, Layout& l) {
  const size_t n = site.entries.size();
  for (size_t p = 0; p < n;) {
    const int month = site.entries[p].month;
    size_t end = p;
    while (end < n && site.entries[end].month == month) ++end;
    const int of = static_cast<int>((end - p + kPageMessages - 1) / kPageMessages);
    for (int number = 1; p < end; ++number) {
      Page page;
      page.month = month;
      page.first = p;
      page.count = std::min(kPageMessages, end - p);
      page.number = number;
      page.of = of;
      page.name = MonthStem(month) + (number == 1 ? "" : "-" + std::to_string(number));
      for (size_t k = p; k < p + page.count; ++k)
        site.entries[k].page = static_cast<uint32_t>(l.pages.size());
      l.pages.push_back(page);
      p += page.count;
    }
  }
}

// Conversations in the order of their first message.
void GroupConversations(const Site& site, Layout& l) {
  const size_t n = site.entries.size();
  const uint32_t none = UINT32_MAX;
  std::vector<uint32_t> rank(site.conversation_ids.texts.size(), none);
  uint32_t ranked = 0;
  for (uint32_t p = 0; p < n; ++p) {
    const uint32_t c = site.conversation_at[p];
    if (rank[c] == none) rank[c] = ranked++;
  }
  l.conversations = Gather(n, ranked, [&](uint32_t p) { return rank[site.conversation_at[p]]; });
  l.conversation_rank = std::move(rank);
}

// Senders by their count of messages, then by name.
void GroupSenders(const Site& site, Layout& l) {
  const size_t n = site.entries.size();
  const std::vector<std::string_view>& names = site.sender_ids.texts;
  std::vector<uint32_t> count(names.size(), 0);
  for (uint32_t p = 0; p < n; ++p) ++count[site.sender_at[p]];
  std::vector<uint32_t> senders(names.size());
  for (uint32_t s = 0; s < senders.size(); ++s) senders[s] = s;
  std::stable_sort(senders.begin(), senders.end(), [&](uint32_t a, uint32_t b) {
    if (count[a] != count[b]) return count[a] > count[b];
    return names[a] < names[b];
  });
  std::vector<uint32_t> rank(senders.size());
  for (uint32_t r = 0; r < senders.size(); ++r) rank[senders[r]] = r;
  l.senders = Gather(n, senders.size(), [&](uint32_t p) { return rank[site.sender_at[p]]; });
}

// The date order, the anchors, the pages and the groups; false when it
// failed for want of memory, which the box then holds.
bool Arrange(Mailbox& box, Site& site, Layout& l) {
  if (const int err = SealFeed(site, false)) {
    std::lock_guard<std::mutex> guard(site.lock);
    return MailboxFail(box, err, box.final_path);
  }
  if (!SortByDate(box, site)) return false;
  // Each reads the entries in date order and fills its own part of the
  // layout (the pages also each entry's page); the last gives back the
  // entries in file order.
  return InParallel(box, 4, [&](size_t task, Scratch&) {
    if (task == 0)
      PageMonths(site, l);
    else if (task == 1)
      GroupConversations(site, l);
    else if (task == 2)
      GroupSenders(site, l);
    else
      Entries().swap(site.spare);
    return true;
  });
}

// The name of page `n` of a listing: "senders.html", "senders-2.html"...
void AppendGroupPageName(std::string& out, std::string_view stem, size_t n) {
  out += stem;
  if (n != 0) {
    out.push_back('-');
    out += std::to_string(n + 1);
  }
  out += ".html";
}

void AppendLinkTo(std::string& out, const Site& site, const Layout& l, size_t position) {
  const Entry& e = site.entries[position];
  out += l.pages[e.page].name;
  out += ".html#m";
  out += e.anchor;
}

void AppendSubject(std::string& out, std::string_view subject) {
  if (subject.empty())
    out += "(no subject)";
  else
    AppendEscaped(out, subject);
}

void AppendPageLinks(std::string& out, const std::vector<Page>& pages, size_t at) {
  const Page& page = pages[at];
  if (page.of == 1) return;
  out += "<p class=\"pages\">Pages:";
  const size_t first = at - static_cast<size_t>(page.number - 1);
  for (int k = 0; k < page.of; ++k) {
    const Page& other = pages[first + static_cast<size_t>(k)];
    out += k + 1 == page.number ? " <strong>" : " <a href=\"" + FileName(other.name) + "\">";
    out += std::to_string(k + 1);
    out += k + 1 == page.number ? "</strong>" : "</a>";
  }
  out += "</p>\n";
}

// The month's count and the months before and after it, by their first pages.
void AppendMonthLinks(std::string& out, const Layout& l, size_t at) {
  const Page& page = l.pages[at];
  out += "<p class=\"muted\">" + Count(page.count, "message", "messages");
  size_t before = at, after = at + 1;
  while (before > 0 && l.pages[before - 1].month == page.month) --before;
  while (after < l.pages.size() && l.pages[after].number != 1) ++after;
  if (before > 0) {
    size_t prev = before - 1;
    while (l.pages[prev].number != 1) --prev;
    out += " &middot; <a href=\"" + FileName(l.pages[prev].name) + "\">&larr; " +
           MonthTitle(l.pages[prev].month) + "</a>";
  }
  if (after < l.pages.size())
    out += " &middot; <a href=\"" + FileName(l.pages[after].name) + "\">" +
           MonthTitle(l.pages[after].month) + " &rarr;</a>";
  out += "</p>\n";
}

void AppendMessageTable(std::string& out, const Site& site, const Page& page) {
  out += "<table class=\"list\"><colgroup><col class=\"date\"><col class=\"from\"><col class=\"subj\">"
         "<col class=\"size\"><col class=\"flag\"></colgroup>\n<thead><tr><th>Date</th><th>From</th>"
         "<th>Subject</th><th>Bytes</th><th title=\"marked\">&#9873;</th></tr></thead>\n<tbody>\n";
  for (size_t p = page.first; p < page.first + page.count; ++p) {
    const Entry& e = site.entries[p];
    out += e.marked ? "<tr class=\"marked\"><td>" : "<tr><td>";
    AppendEscaped(out, e.date);
    out += "</td><td>";
    AppendEscaped(out, e.sender);
    out += "</td><td><a href=\"#m";
    out += e.anchor;
    out += "\">";
    AppendSubject(out, e.subject);
    out += "</a></td><td class=\"size\">";
    out += std::to_string(e.size);
    out += "</td><td>";
    out += e.marked ? "<span class=\"flag\" title=\"marked\">&#9873;</span>" : "";
    out += "</td></tr>\n";
  }
  out += "</tbody></table>\n";
}

// Where the message at `p` stands in its conversation, with links to the
// conversation and to the messages before and after it there.
void AppendConversationLinks(std::string& out, const Site& site, const Layout& l, size_t p) {
  const uint32_t rank = l.conversation_rank[site.entries[p].conversation];
  const std::span<const uint32_t> thread = l.conversations[rank];
  const auto here = static_cast<size_t>(
      std::lower_bound(thread.begin(), thread.end(), static_cast<uint32_t>(p)) - thread.begin());
  out += "<a href=\"";
  AppendGroupPageName(out, "conversations", l.conversation_page[rank]);
  out += "#c";
  out += std::to_string(rank);
  out += "\">Conversation</a> (";
  out += std::to_string(here + 1);
  out += " of ";
  out += std::to_string(thread.size());
  out += ")";
  if (here > 0) {
    out += " &middot; <a href=\"";
    AppendLinkTo(out, site, l, thread[here - 1]);
    out += "\">previous</a>";
  }
  if (here + 1 < thread.size()) {
    out += " &middot; <a href=\"";
    AppendLinkTo(out, site, l, thread[here + 1]);
    out += "\">next</a>";
  }
}

// One message whole, `raw` its bytes in the input.
// One message whole up to its text, which follows in AppendArticleText.
void AppendArticleHead(std::string& out, const Site& site, const Layout& l, size_t p) {
  const Entry& e = site.entries[p];
  out += e.marked ? "<article class=\"msg marked\" id=\"m" : "<article class=\"msg\" id=\"m";
  out += e.anchor;
  out += "\">\n<h2><a href=\"#m";
  out += e.anchor;
  out += "\">";
  AppendSubject(out, e.subject);
  out += "</a></h2>\n<p class=\"meta\">";
  if (e.marked) out += "<span class=\"flag\">Marked</span> &middot; ";
  AppendConversationLinks(out, site, l, p);
  out += "</p>\n<pre class=\"head\">";
}

constexpr std::string_view kHeadToBody = "</pre>\n<pre class=\"body\">";
constexpr std::string_view kArticleEnd = "</pre>\n</article>\n";

// A message's text escaped straight from the input's mapping, not copied
// out of it first.
struct MappedText {
  std::string& out;
  std::string_view raw;
  WordList& words;
};

void AppendMappedText(void* text) {
  MappedText& t = *static_cast<MappedText*>(text);
  AppendEscapedHeadAndBody(t.out, t.raw, kHeadToBody, &t.words);
}

// The share of the search index's pieces that `word` falls in, found from
// its first bytes as WordPiece finds its piece, but without making a name
// for every word of every page.
size_t WordShare(std::string_view word) {
  auto code = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ? c : static_cast<unsigned>('_');
  };
  const auto first = static_cast<unsigned char>(word[0]);
  const size_t next = first < 0x80 ? 1 : (first & 0xE0) == 0xC0 ? 2 : (first & 0xF0) == 0xE0 ? 3 : 4;
  const unsigned second = next < word.size() ? code(static_cast<unsigned char>(word[next])) : 0u;
  return (code(first) * 37u + second) % kWordShares;
}

// The header lines and the body of the message of `e`, escaped, and its
// words gathered: 0 or an errno value.
int AppendArticleText(Mailbox& box, const Layout& l, const Entry& e, Scratch& scratch) {
  const auto size = static_cast<size_t>(e.size);
  if (l.input) {
    // A file that shrank since it was mapped fails, as the read does.
    MappedText text{scratch.out, {reinterpret_cast<const char*>(l.input + e.input_at), size}, scratch.list};
    return platform::RunOnMapping(AppendMappedText, &text) ? 0 : EIO;
  }
  scratch.text.resize(size);
  size_t done = 0;
  const int err = platform::HostReadAt(*box.input, scratch.text.data(), size, e.input_at, &done);
  if (err != 0 || done < size) return err != 0 ? err : EIO;
  AppendEscapedHeadAndBody(scratch.out, scratch.text, kHeadToBody, &scratch.list);
  return 0;
}

// The number of `word` among the words of a page, a new one for a word
// not met before; `slots` is the open table of their hashes.
uint32_t PageWordNumber(PageWords& words, std::vector<TextSlot>& slots, std::string_view word) {
  const auto count = static_cast<uint32_t>(words.Count());
  if (count * 2 >= slots.size()) {
    const size_t size = slots.size() * 2;
    slots.assign(size, TextSlot{});
    for (uint32_t k = 0; k < count; ++k) {
      const std::string_view known = words.Word(k);
      const uint64_t hash = QuickHash(known);
      size_t slot = hash & (size - 1);
      while (slots[slot].number != 0) slot = (slot + 1) & (size - 1);
      slots[slot] = {hash, k + 1, static_cast<uint32_t>(known.size())};
    }
  }
  const size_t mask = slots.size() - 1;
  const uint64_t hash = QuickHash(word);
  size_t slot = hash & mask;
  for (; slots[slot].number != 0; slot = (slot + 1) & mask) {
    const TextSlot& s = slots[slot];
    if (s.hash == hash && s.size == word.size() &&
        SameBytes(words.text.data() + words.word_at[s.number - 1], word.data(), word.size()))
      return s.number - 1;
  }
  words.text += word;
  words.word_at.push_back(static_cast<uint32_t>(words.text.size()));
  slots[slot] = {hash, count + 1, static_cast<uint32_t>(word.size())};
  return count;
}

// The first `size` (< 8) of the eight bytes loaded from memory into `v`.
uint64_t FirstBytes(uint64_t v, size_t size) {
  if constexpr (std::endian::native == std::endian::little)
    return v & ((uint64_t{1} << (8 * size)) - 1);
  else
    return v & ~(~uint64_t{0} >> (8 * size));
}

// Adds a hit for each word of the message at position `p`, once a word.
void AddPageHits(PageWords& words, Scratch& scratch, uint32_t p) {
  std::string& text = scratch.list.text;
  text.append(8, '\0');  // so that eight bytes can be loaded from any word
  for (const auto& [from, size] : scratch.list.spans) {
    RecentWords::Slot* recent = nullptr;
    uint64_t head = 0, tail = 0;
    if (size <= 16) {
      std::memcpy(&head, text.data() + from, 8);
      if (size < 8) head = FirstBytes(head, size);
      if (size > 8) std::memcpy(&tail, text.data() + from + size - 8, 8);
      const uint64_t mix = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ size) * 0xFF51AFD7ED558CCDull;
      recent = &scratch.recent.slots[mix >> 56];
      if (recent->size == size && recent->head == head && recent->tail == tail) {
        if (recent->counted == p) continue;
        recent->counted = p;
        scratch.last_seen[recent->word] = p;
        scratch.hits.emplace_back(recent->word, p);
        continue;
      }
    }
    const uint32_t k = PageWordNumber(words, scratch.slots, std::string_view(text).substr(from, size));
    if (k == scratch.last_seen.size()) scratch.last_seen.push_back(UINT32_MAX);
    if (recent) *recent = {head, tail, size, k, p};
    if (scratch.last_seen[k] == p) continue;
    scratch.last_seen[k] = p;
    scratch.hits.emplace_back(k, p);
  }
}

// The hits by word, each word's in date order, and the words by their
// share of the search index, so that each share visits only its own.
void IndexPageWords(PageWords& words, const std::vector<std::pair<uint32_t, uint32_t>>& hits) {
  words.first.assign(words.Count() + 1, 0);
  for (const auto& hit : hits) ++words.first[hit.first + 1];
  for (size_t k = 1; k < words.first.size(); ++k) words.first[k] += words.first[k - 1];
  words.positions.resize(hits.size());
  std::vector<uint32_t> fill(words.first.begin(), words.first.end() - 1);
  for (const auto& [k, position] : hits) words.positions[fill[k]++] = position;
  words.share_at.assign(kWordShares + 1, 0);
  for (size_t k = 0; k < words.Count(); ++k) ++words.share_at[WordShare(words.Word(k)) + 1];
  for (size_t b = 1; b <= kWordShares; ++b) words.share_at[b] += words.share_at[b - 1];
  words.by_share.resize(words.Count());
  fill.assign(words.share_at.begin(), words.share_at.end() - 1);
  for (uint32_t k = 0; k < words.Count(); ++k) words.by_share[fill[WordShare(words.Word(k))]++] = k;
}

// A month page down to its table of messages.
void AppendMonthPageHead(std::string& out, const Mailbox& box, const Site& site, const Layout& l,
                         size_t at) {
  const Page& page = l.pages[at];
  std::string title = MonthTitle(page.month);
  if (page.of > 1) title += " (page " + std::to_string(page.number) + " of " + std::to_string(page.of) + ")";
  // About what the page comes to, so it is not copied as it grows.
  size_t bytes = 4096;
  for (size_t p = page.first; p < page.first + page.count; ++p)
    bytes += static_cast<size_t>(site.entries[p].size) * 5 / 4 + 768;
  out.reserve(bytes);
  AppendPageStart(out, box.source_name, title + " - " + box.source_name);
  out += "<h1>" + title + "</h1>\n";
  AppendMonthLinks(out, l, at);
  AppendPageLinks(out, l.pages, at);
  AppendMessageTable(out, site, page);
}

// Month page `at`, its words gathered for the search index as it goes.
bool WriteMonthPage(Mailbox& box, Layout& l, size_t at, Scratch& scratch) {
  Site& site = SiteOf(box);
  const Page& page = l.pages[at];
  std::string& out = scratch.out;
  out.clear();
  AppendMonthPageHead(out, box, site, l, at);
  PageWords& words = l.words[at];
  words.word_at.push_back(0);
  scratch.slots.assign(1024, TextSlot{});
  scratch.recent = {};
  scratch.last_seen.clear();
  scratch.hits.clear();
  for (size_t p = page.first; p < page.first + page.count; ++p) {
    scratch.list.text.clear();
    scratch.list.spans.clear();
    AppendArticleHead(out, site, l, p);
    if (const int err = AppendArticleText(box, l, site.entries[p], scratch)) {
      std::lock_guard<std::mutex> guard(site.lock);
      return MailboxFail(box, err, box.final_path);
    }
    out += kArticleEnd;
    AddPageHits(words, scratch, static_cast<uint32_t>(p));
  }
  IndexPageWords(words, scratch.hits);
  AppendPageLinks(out, l.pages, at);
  AppendPageEnd(out);
  return WriteMadeAhead(box, *l.files, at, out);
}

// Conversations and senders: groups of messages in numbered pages of at
// most kPageMessages entries; a long group goes on over the next page.
struct Paging {
  std::vector<std::pair<size_t, size_t>> starts;  // (group, entry in it) that opens each page
  std::vector<size_t> group_page;                 // the page of each group's first entry
};

Paging Paginate(const Groups& groups) {
  Paging paging;
  size_t on_page = kPageMessages;
  for (size_t g = 0; g < groups.size(); ++g) {
    for (size_t k = 0; k < groups[g].size(); ++k, ++on_page) {
      if (on_page == kPageMessages) {
        paging.starts.emplace_back(g, k);
        on_page = 0;
      }
      if (k == 0) paging.group_page.push_back(paging.starts.size() - 1);
    }
  }
  if (paging.starts.empty()) paging.starts.emplace_back(0, 0);
  return paging;
}

std::string GroupPageName(std::string_view stem, size_t n) {
  std::string name;
  AppendGroupPageName(name, stem, n);
  return name;
}

// "Pages: 1 2 3" with links to the others; nothing for one page.
void AppendGroupPageLinks(std::string& out, const std::string& stem, size_t pages, size_t n) {
  if (pages == 1) return;
  out += "<p class=\"pages\">Pages:";
  for (size_t k = 0; k < pages; ++k)
    out += k == n ? " <strong>" + std::to_string(k + 1) + "</strong>"
                  : " <a href=\"" + GroupPageName(stem, k) + "\">" + std::to_string(k + 1) + "</a>";
  out += "</p>\n";
}

void AppendGroupEntry(std::string& out, const Site& site, const Layout& l, size_t p) {
  const Entry& e = site.entries[p];
  out += "<li><a href=\"";
  AppendLinkTo(out, site, l, p);
  out += "\">";
  AppendSubject(out, e.subject);
  out += "</a> <span class=\"muted\">";
  AppendEscaped(out, e.sender);
  out += ", </span><span class=\"date\">";
  AppendEscaped(out, e.date);
  out += "</span></li>\n";
}

// Page `n` of a listing of groups.
template <typename Heading>
bool WriteGroupPage(Mailbox& box, const Layout& l, const std::string& stem, const std::string& title,
                    const std::string& intro, char id_letter,
                    const Groups& groups, const Paging& paging,
                    Heading heading, size_t n, std::string& out, size_t file) {
  Site& site = SiteOf(box);
  const auto& starts = paging.starts;
  out.clear();
  // Room for the page's entries, so it is not copied as it grows.
  out.reserve(intro.size() + kPageMessages * 320 + 4096);
  const std::string page_title =
      starts.size() == 1 ? title : title + " (page " + std::to_string(n + 1) + " of " + std::to_string(starts.size()) + ")";
  AppendPageStart(out, box.source_name, page_title + " - " + box.source_name);
  out += "<h1>" + page_title + "</h1>\n";
  if (n == 0) out += intro;
  AppendGroupPageLinks(out, stem, starts.size(), n);
  size_t g = starts[n].first, k = starts[n].second;
  const size_t stop_g = n + 1 < starts.size() ? starts[n + 1].first : groups.size();
  const size_t stop_k = n + 1 < starts.size() ? starts[n + 1].second : 0;
  while (g < groups.size() && (g < stop_g || (g == stop_g && k < stop_k))) {
    out += "<section id=\"";
    out.push_back(id_letter);
    out += std::to_string(g) + "\"><h2>";
    heading(out, g);
    if (k > 0) out += " (continued)";
    out += "</h2>\n<ol start=\"" + std::to_string(k + 1) + "\">\n";
    const size_t last = g == stop_g ? stop_k : groups[g].size();
    for (; k < last; ++k) AppendGroupEntry(out, site, l, groups[g][k]);
    out += "</ol></section>\n";
    if (g == stop_g) break;
    ++g;
    k = 0;
  }
  AppendGroupPageLinks(out, stem, starts.size(), n);
  AppendPageEnd(out);
  return WriteMadeAhead(box, *l.files, file, out);
}

void AppendChart(std::string& out, const Layout& l) {
  std::map<int, size_t> per_month;
  for (const Page& p : l.pages)
    if (p.month >= 0) per_month[p.month] += p.count;
  if (per_month.empty()) return;
  const int first = per_month.begin()->first, last = per_month.rbegin()->first;
  size_t most = 0;
  for (const auto& [month, count] : per_month) most = std::max(most, count);
  const int bars = last - first + 1;
  constexpr int kBar = 6, kHeight = 100;
  // Stretched to the page's width at a fixed height; the bars are all it holds.
  out += "<svg class=\"chart\" viewBox=\"0 0 " + std::to_string(bars * kBar) + " " +
         std::to_string(kHeight) +
         "\" preserveAspectRatio=\"none\" role=\"img\" aria-label=\"Messages per month\">\n";
  for (const auto& [month, count] : per_month) {
    const int x = (month - first) * kBar;
    const auto h = static_cast<int>((count * kHeight + most - 1) / most);
    out += "<a href=\"" + FileName(MonthStem(month)) + "\"><rect x=\"" + std::to_string(x) +
           "\" y=\"" + std::to_string(kHeight - h) + "\" width=\"" + std::to_string(kBar - 1) +
           "\" height=\"" + std::to_string(h) + "\"><title>" + MonthTitle(month) + ": " +
           Count(count, "message", "messages") + "</title></rect></a>\n";
  }
  out += "</svg>\n<p class=\"range\"><span>" + MonthTitle(first) + "</span><span>" + MonthTitle(last) +
         "</span></p>\n";
}

bool WriteIndex(Mailbox& box, const Layout& l) {
  Site& site = SiteOf(box);
  const size_t n = site.entries.size();
  std::string out;
  AppendPageStart(out, box.source_name, box.source_name);
  out += "<h1>";
  AppendEscaped(out, box.source_name);
  out += "</h1>\n<p id=\"summary\">" + Count(n, "message", "messages");
  size_t dated_first = n, dated_last = n;
  for (size_t p = 0; p < n; ++p) {
    if (site.entries[p].month < 0) continue;
    if (dated_first == n) dated_first = p;
    dated_last = p;
  }
  if (dated_first < n) {
    out += " from ";
    AppendEscaped(out, site.entries[dated_first].date.substr(0, 10));
    out += " to ";
    AppendEscaped(out, site.entries[dated_last].date.substr(0, 10));
  }
  out += ".</p>\n";
  AppendChart(out, l);
  out += "<h2>Months</h2>\n<ul class=\"years\">\n";
  for (size_t at = 0; at < l.pages.size();) {
    const int year = l.pages[at].month < 0 ? -1 : l.pages[at].month / 12;
    size_t total = 0, end = at;
    while (end < l.pages.size() &&
           (l.pages[end].month < 0 ? -1 : l.pages[end].month / 12) == year)
      total += l.pages[end++].count;
    out += "<li><strong>" + (year < 0 ? std::string("Without a date") : std::to_string(year)) +
           "</strong> (" + std::to_string(total) + "):";
    for (size_t k = at; k < end; ++k) {
      if (l.pages[k].number != 1) continue;
      size_t count = 0;
      for (size_t j = k; j < end && l.pages[j].month == l.pages[k].month; ++j) count += l.pages[j].count;
      const std::string label =
          year < 0 ? "messages" : std::string(kMonthNames[static_cast<size_t>(l.pages[k].month % 12)].substr(0, 3));
      out += " <a href=\"" + FileName(l.pages[k].name) + "\">" + label + "</a>&nbsp;" + std::to_string(count);
    }
    out += "</li>\n";
    at = end;
  }
  out += "</ul>\n<h2>Who wrote most</h2>\n<ol class=\"senders\">\n";
  for (size_t r = 0; r < std::min(kTopSenders, l.senders.size()); ++r) {
    const Entry& e = site.entries[l.senders[r][0]];
    out += "<li><a href=\"";
    AppendGroupPageName(out, "senders", l.sender_page[r]);
    out += "#s" + std::to_string(r) + "\">";
    AppendEscaped(out, e.sender);
    out += "</a> " + std::to_string(l.senders[r].size()) + "</li>\n";
  }
  out += "</ol>\n<p><a href=\"senders.html\">Every sender</a> &middot; <a href=\"conversations.html\">" +
         Count(l.conversations.size(), "conversation", "conversations") + "</a></p>\n";
  AppendPageEnd(out);
  return WriteFile(box, "index.html", out);
}

void AppendBase36(std::string& out, uint32_t v) {
  char digits[8];
  int k = 0;
  do digits[k++] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
  while ((v /= 36) > 0);
  while (k > 0) out.push_back(digits[--k]);
}

// The words of one share of the pieces, each with the positions of its
// messages as differences in base 36; the names of its pieces go to
// `pieces`. The month pages gathered the words as they read the messages;
// the lists are joined page after page in date order, so every list comes
// out sorted.
bool WriteSearchShare(Mailbox& box, const Layout& l, size_t share, std::vector<std::string>& pieces,
                      std::string& out) {
  using Positions = std::pair<const uint32_t*, const uint32_t*>;
  std::unordered_map<std::string_view, std::vector<Positions>, QuickHasher> mine;
  for (const PageWords& page : l.words) {
    for (size_t at = page.share_at[share]; at < page.share_at[share + 1]; ++at) {
      const uint32_t k = page.by_share[at];
      mine[page.Word(k)].emplace_back(page.positions.data() + page.first[k],
                                      page.positions.data() + page.first[k + 1]);
    }
  }
  std::map<std::string, std::vector<std::pair<std::string_view, const std::vector<Positions>*>>> by_piece;
  for (const auto& [word, lists] : mine) by_piece[WordPiece(word)].emplace_back(word, &lists);
  for (auto& [piece, words] : by_piece) {
    std::sort(words.begin(), words.end());
    pieces.push_back(piece);
    out = "nebWords(";
    AppendJsonString(out, piece);
    out += ",{\n";
    for (const auto& [word, lists] : words) {
      AppendJsonString(out, word);
      out += ":\"";
      uint32_t at = 0;
      bool first = true;
      for (const auto& [from, to] : *lists) {
        for (const uint32_t* position = from; position != to; ++position) {
          if (!first) out.push_back(',');
          first = false;
          AppendBase36(out, *position - at);
          at = *position;
        }
      }
      out += "\",\n";
    }
    out += "});\n";
    if (!WriteFile(box, "search/w-" + piece + ".js", out)) return false;
  }
  return true;
}

// The list of the search index's pieces, once every share has written its own.
bool WritePieceList(Mailbox& box, const std::vector<std::vector<std::string>>& pieces) {
  std::vector<std::string> all;
  for (const auto& share : pieces) all.insert(all.end(), share.begin(), share.end());
  std::sort(all.begin(), all.end());
  std::string out = "nebPieces([";
  for (const std::string& piece : all) {
    if (out.back() != '[') out.push_back(',');
    AppendJsonString(out, piece);
  }
  out += "]);\n";
  return WriteFile(box, "search/pieces.js", out);
}

// The rows that show a search's matches, the thousand from `chunk` * 1000.
bool WriteSearchRows(Mailbox& box, const Layout& l, size_t chunk, std::string& rows, size_t file) {
  Site& site = SiteOf(box);
  const size_t n = site.entries.size();
    const size_t first = chunk * kRowsPerPiece;
    rows.clear();
    rows.reserve(kRowsPerPiece * 256);
    rows += "nebRows(" + std::to_string(chunk) + ",[\n";
    for (size_t p = first; p < std::min(n, first + kRowsPerPiece); ++p) {
      const Entry& e = site.entries[p];
      rows.push_back('[');
      AppendJsonString(rows, l.pages[e.page].name);
      rows += ",\"";
      rows += e.anchor;
      rows += "\",";
      AppendJsonString(rows, e.date);
      rows.push_back(',');
      AppendJsonString(rows, e.sender);
      rows.push_back(',');
      AppendJsonString(rows, e.subject);
      rows += "],\n";
    }
    rows += "]);\n";
    return WriteMadeAhead(box, *l.files, file, rows);
}

// Maps the input while the pages are made: a message's bytes are then
// copied out of the mapping, not read with a call each.
struct InputMapping {
  platform::File file;
  int64_t size = 0;
  const uint8_t* map = nullptr;
  InputMapping(const platform::HostFile& input, int64_t bytes) : size(bytes) {
    file.fd = input.fd;
    map = platform::MapForReadingLazily(file, size);
  }
  // Unmapping takes a while, the page tables of the whole input: the
  // thread that ends the last month page does it while the others go on.
  void Release() {
    platform::Unmap(map, size);
    map = nullptr;
  }
  ~InputMapping() { Release(); }
  InputMapping(const InputMapping&) = delete;
  InputMapping& operator=(const InputMapping&) = delete;
};

// The listings of conversations and senders: their pages, and what opens
// the first page of each.
struct Listings {
  Paging conversation_paging, sender_paging;
  std::string conversation_intro, sender_intro;
};

// The table of every sender that opens the senders' first page.
std::string SenderTable(const Site& site, const Layout& l) {
  std::string intro =
      "<table class=\"senders\"><thead><tr><th>Sender</th><th>Messages</th></tr></thead><tbody>\n";
  for (size_t r = 0; r < l.senders.size(); ++r) {
    intro += "<tr><td><a href=\"";
    AppendGroupPageName(intro, "senders", l.sender_page[r]);
    intro += "#s" + std::to_string(r) + "\">";
    AppendEscaped(intro, site.entries[l.senders[r][0]].sender);
    intro += "</a></td><td>" + std::to_string(l.senders[r].size()) + "</td></tr>\n";
  }
  intro += "</tbody></table>\n";
  return intro;
}

void PlanListings(const Site& site, Layout& l, Listings& listings) {
  listings.conversation_paging = Paginate(l.conversations);
  l.conversation_page = listings.conversation_paging.group_page;
  listings.sender_paging = Paginate(l.senders);
  l.sender_page = listings.sender_paging.group_page;
  listings.conversation_intro = "<p class=\"muted\">" +
                                Count(l.conversations.size(), "conversation", "conversations") +
                                ", by the date of their first message.</p>\n";
  listings.sender_intro = SenderTable(site, l);
}

// The second pass's tasks, in the order the threads take them: first the
// task that makes the pages' files, then the month pages, the longest to
// make. The search words come after the conversations, each share once
// every month page has gathered its own, with the shorter tasks still to
// come behind them. The files made ahead are numbered in the same order.
struct PageTasks {
  size_t months = 0, conversation_pages = 0, sender_pages = 0, row_files = 0;
  size_t Count() const { return 1 + months + conversation_pages + kWordShares + sender_pages + row_files + 1; }
  size_t FirstSenderFile() const { return months + conversation_pages; }
  size_t FirstRowFile() const { return FirstSenderFile() + sender_pages; }
};

PageTasks PlanTasks(const Site& site, const Layout& l, const Listings& listings, MadeAhead& files) {
  PageTasks t;
  t.months = l.pages.size();
  t.conversation_pages = listings.conversation_paging.starts.size();
  t.sender_pages = listings.sender_paging.starts.size();
  t.row_files = (site.entries.size() + kRowsPerPiece - 1) / kRowsPerPiece;
  for (const Page& page : l.pages) files.names.push_back(FileName(page.name));
  for (size_t n = 0; n < t.conversation_pages; ++n) files.names.push_back(GroupPageName("conversations", n));
  for (size_t n = 0; n < t.sender_pages; ++n) files.names.push_back(GroupPageName("senders", n));
  for (size_t n = 0; n < t.row_files; ++n) files.names.push_back("search/m-" + std::to_string(n) + ".js");
  files.errors.assign(files.names.size(), ENOMEM);
  return t;
}

// Everything the second pass's tasks share.
struct SecondPass {
  Mailbox& box;
  Layout& l;
  const Listings& listings;
  const PageTasks& tasks;
  MadeAhead& files;
  InputMapping& mapping;
  std::atomic<size_t> months_left;
  std::vector<std::vector<std::string>> pieces;
};

// Month page `at`, counted however it ends: a share waits for every one.
bool RunMonthTask(SecondPass& pass, size_t at, Scratch& scratch) {
  struct Done {
    std::atomic<size_t>& left;
    InputMapping& mapping;
    ~Done() {
      if (--left != 0) return;
      mapping.Release();
      left.notify_all();
    }
  } done{pass.months_left, pass.mapping};
  return WriteMonthPage(pass.box, pass.l, at, scratch);
}

// Each month page was taken before a share's task; it waits for the last.
bool RunShareTask(SecondPass& pass, size_t share, Scratch& scratch) {
  for (size_t left; (left = pass.months_left.load()) != 0;) pass.months_left.wait(left);
  return WriteSearchShare(pass.box, pass.l, share, pass.pieces[share], scratch.out);
}

bool RunListingTask(SecondPass& pass, bool senders, size_t n, Scratch& scratch) {
  const Site& site = SiteOf(pass.box);
  const Layout& l = pass.l;
  if (!senders) {
    auto heading = [&](std::string& out, size_t g) {
      AppendSubject(out, site.entries[l.conversations[g][0]].subject);
      out += " <span class=\"muted\">(" + std::to_string(l.conversations[g].size()) + ")</span>";
    };
    return WriteGroupPage(pass.box, l, "conversations", "Conversations", pass.listings.conversation_intro,
                          'c', l.conversations, pass.listings.conversation_paging, heading, n, scratch.out,
                          pass.tasks.months + n);
  }
  auto heading = [&](std::string& out, size_t g) {
    AppendEscaped(out, site.entries[l.senders[g][0]].sender);
    out += " <span class=\"muted\">(" + std::to_string(l.senders[g].size()) + ")</span>";
  };
  return WriteGroupPage(pass.box, l, "senders", "Senders", pass.listings.sender_intro, 's', l.senders,
                        pass.listings.sender_paging, heading, n, scratch.out, pass.tasks.FirstSenderFile() + n);
}

bool RunPageTask(SecondPass& pass, size_t task, Scratch& scratch) {
  const PageTasks& t = pass.tasks;
  if (task == 0) {
    MakeAhead(pass.box, pass.files);
    return true;
  }
  --task;
  if (task < t.months) return RunMonthTask(pass, task, scratch);
  task -= t.months;
  if (task < t.conversation_pages) return RunListingTask(pass, false, task, scratch);
  task -= t.conversation_pages;
  if (task < kWordShares) return RunShareTask(pass, task, scratch);
  task -= kWordShares;
  if (task < t.sender_pages) return RunListingTask(pass, true, task, scratch);
  task -= t.sender_pages;
  if (task < t.row_files) return WriteSearchRows(pass.box, pass.l, task, scratch.out, t.FirstRowFile() + task);
  return WriteIndex(pass.box, pass.l) && WriteFile(pass.box, "style.css", HtmlStyleSheet()) &&
         WriteFile(pass.box, "search.js", HtmlSearchScript());
}

bool WritePages(Mailbox& box) {
  Site& site = SiteOf(box);
  Layout l;
  if (!Arrange(box, site, l)) return false;
  InputMapping mapping(*box.input, site.input_end);
  l.input = mapping.map;
  Listings listings;
  PlanListings(site, l, listings);
  MadeAhead files;
  const PageTasks tasks = PlanTasks(site, l, listings, files);
  l.files = &files;
  l.words.resize(tasks.months);
  SecondPass pass{box,    l, listings, tasks, files, mapping, {tasks.months},
                  std::vector<std::vector<std::string>>(kWordShares)};
  const bool ok = InParallel(box, tasks.Count(), [&](size_t task, Scratch& scratch) {
    return RunPageTask(pass, task, scratch);
  });
  return ok && WritePieceList(box, pass.pieces);
}

int Finish(Mailbox& box) {
  if (!WritePages(box)) return box.error;
  return SyncFileSystemOf(box.temp_path);
}

void Remove(Mailbox& box) {
  if (box.temp_path.empty() || !box.state) return;
  Site& site = SiteOf(box);
  SealFeed(site, true);
  // Files before the folders that hold them: the made list is in order.
  for (auto it = site.made.rbegin(); it != site.made.rend(); ++it) {
    const std::string path = box.temp_path + "/" + *it;
    if (*it == "search")
      platform::HostRemoveDir(path);
    else
      platform::HostUnlink(path);
  }
  platform::HostRemoveDir(box.temp_path);
}

}  // namespace

const Sink kHtmlSink = {"html", "-html", Convert, Make, Add, Finish, Remove, false, Keep};

}  // namespace neb
