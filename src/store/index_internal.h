// What the index's tests reach beyond the run's own calls: indexes keyed by
// a function of the record, copies, the sort over a part with its scan
// budget, the thread grain, and the layout the build leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "store/index.h"
#include "store/table.h"

namespace neb {

/// The key of the record whose bytes are `record`.
using KeyFunction = std::function<std::string(const uint8_t* record)>;
/// Replaces `key` with the key of the record whose bytes are `record`; one
/// string serves every record, so no key costs an allocation.
using KeyIntoFunction = std::function<void(const uint8_t* record, std::string& key)>;

/// Creates an index sized for the table's records, keyed by `key`; its
/// walks fetch into `record`, as IndexCreate's do.
void IndexCreate(MessageIndex*& index, HeaderTable& table, uint8_t* record, KeyFunction key);
/// The same, with a key function that writes into a string it is given.
void IndexCreate(MessageIndex*& index, HeaderTable& table, uint8_t* record, KeyIntoFunction key);
/// A copy of the index, over the same table.
MessageIndex* IndexCopy(const MessageIndex& x);
/// The sort over entries lo..hi, switching to its tree search after
/// `budget` plain scan steps (at once when budget <= 0); the result never
/// depends on budget.
void IndexQuickSortWithBudget(MessageIndex& x, int64_t lo, int64_t hi, int64_t budget);
/// Length of the longest key, which every entry's key is padded to.
size_t IndexKeyLength(const MessageIndex& x);
/// True while the keys or entries made in IndexCreate are still held for
/// IndexBuild.
bool IndexHoldsKeys(const MessageIndex& x);

}  // namespace neb
