/*
 * Finds a sink by comparing names exactly, case included, along a fixed table; a new sink must
 * join both that table and the hand-written FormatNames text.
 */
#include "export/formats.h"

#include "export/html_sink.h"
#include "export/maildir_sink.h"
#include "export/mbox_sink.h"

namespace neb {

namespace {

const Sink* const kFormats[] = {&kMboxSink, &kMaildirSink, &kHtmlSink};

}  // namespace

const Sink* FindFormat(std::string_view name) {
  for (const Sink* sink : kFormats)
    if (sink->name == name) return sink;
  return nullptr;
}

const Sink& DefaultFormat() { return kMboxSink; }

std::string_view FormatNames() { return "mbox, maildir or html"; }

}  // namespace neb
