// The export's conveyor: messages found by the parser are gathered in
// batches of about a megabyte of input, converted on several threads, and
// handed to the mailbox by one writer thread in file order, so the result
// is the same bytes a single thread would write.
#pragma once

#include <cstdint>
#include <string>

#include "export/mailbox.h"
#include "platform/hostfs.h"
#include "platform/pool.h"

namespace neb {

struct ExportPipeline;

/// Starts the threads of `pool` that read messages from `input` (open
/// read-only, named `input_path` in messages) and add them to `box`. The
/// box must not be touched elsewhere until PipelineFinish or PipelineHalt
/// returns. Where the pool has no thread to give, each batch is read,
/// converted and added on the caller's thread as it is queued.
ExportPipeline* PipelineStart(platform::Pool& pool, platform::HostFile& input,
                              const std::string& input_path, Mailbox& box);

/// Queues the message at input bytes [start, start + length); waits while
/// enough work is queued. False once the pipeline has failed: parsing
/// further is no use then.
bool PipelineAdd(ExportPipeline& p, int64_t start, int64_t length);

/// Waits until every queued message is in the box, ends the threads and
/// frees the pipeline. Returns the first failure in file order as a
/// one-line message, or an empty string.
std::string PipelineFinish(ExportPipeline*& p);

/// Ends the threads as soon as they are between two steps and frees the
/// pipeline, for a run that stops; a null pipeline is no error.
void PipelineHalt(ExportPipeline*& p);

}  // namespace neb
