#!/usr/bin/env python3
"""Reads an exported mbox or Maildir back with Python's own mail parser and
checks every message against the CIS Mail file it came from.

usage: mail_readback.py mbox|maildir SOURCE.mes RESULT

The source is read here independently of the exporter: messages start at
lines beginning "Date:  " and end at the next such line or an SOM marker
line; the program's own signature messages are left out. Exits 0 when
everything matches, 1 with one line per mismatch otherwise.
"""
import datetime
import email
import email.policy
import mailbox
import re
import sys

SOM = b" \xccSOM\xb9|"
TITLE = b"NEB\xff1.0 - Tamsa Mail Organizer"
AUTHOR = b"Rusk\xffMalby"
# Code page 437 glyphs of the control bytes (NUL has none: U+2400).
GLYPHS = ("\u2400\u263a\u263b\u2665\u2666\u2663\u2660\u2022\u25d8\u25cb\u25d9\u2642\u2640"
          "\u266a\u266b\u263c\u25ba\u25c4\u2195\u203c\u00b6\u00a7\u25ac\u21a8\u2191\u2193"
          "\u2192\u2190\u221f\u2194\u25b2\u25bc")
ZONES = {"EST": -300, "EDT": -240, "CST": -360, "CDT": -300, "MST": -420, "MDT": -360,
         "PST": -480, "PDT": -420, "GMT": 0, "UTC": 0}
LINE_END = re.compile(rb"[\r\n]")
MONTHS = ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"]


CONTROLS = {b: GLYPHS[b] for b in range(32) if b not in (9, 12)}
CONTROLS[127] = "\u2302"


def cp437(data):
    return data.decode("cp437").translate(CONTROLS)


def split_lines(data):
    """(start, text, end) of each line: up to CR or LF, then CR and LF skipped."""
    lines, pos = [], 0
    while pos < len(data):
        m = LINE_END.search(data, pos)
        stop = m.start() if m else len(data)
        end = stop
        if end < len(data) and data[end] == 13:
            end += 1
        if end < len(data) and data[end] == 10:
            end += 1
        lines.append((pos, data[pos:stop], end))
        pos = end
    return lines


def source_messages(data):
    if data.endswith(b"\x1a"):
        data = data[:-1]
    lines = split_lines(data)
    messages, i = [], 0
    while i < len(lines):
        if not lines[i][1].startswith(b"Date:  ") or lines[i][2] >= len(data):
            i += 1
            continue
        j = i + 1
        while j < len(lines) and j <= i + 2:
            j += 1
        while j < len(lines) and not (lines[j][1].startswith(b"Date:  ") or lines[j][1].startswith(SOM)):
            j += 1
        if j < len(lines):
            end = lines[j][0]
        elif j - 1 > i + 2 and lines[-1][1] == b" " and lines[-1][2] == lines[-1][0] + 1:
            end = lines[-1][0]
        else:
            end = len(data)
        messages.append([t for (s, t, e) in lines[i:j] if s < end])
        i = j
    return [m for m in messages if not is_signature(m)]


def is_signature(lines):
    from_line = lines[1][:80] if len(lines) > 1 else b""
    subj_line = lines[2][:80] if len(lines) > 2 else b""
    blank = from_line.rfind(b" ")
    name = from_line[7:blank] if blank >= 7 else from_line[7:]
    colon = subj_line.find(b":")
    subject = subj_line[colon + 1:].lstrip(b" ") if colon >= 0 else subj_line.lstrip(b" ")
    return name[:50] == AUTHOR and subject[:60] == TITLE


def expected_date(text):
    m = re.match(r"\s*(\d{1,2})-(\w{3})-(\d\d|\d{4})\s+(\d{1,2}):(\d\d)(?::(\d\d))?(?:\s+(\S+))?", text)
    if not m or m.group(2).lower() not in MONTHS:
        return None
    year = int(m.group(3))
    if len(m.group(3)) == 2:
        year += 1900 if year >= 70 else 2000
    zone = ZONES.get((m.group(7) or "").upper())
    tz = datetime.timezone(datetime.timedelta(minutes=zone)) if zone is not None else None
    try:
        return datetime.datetime(year, MONTHS.index(m.group(2).lower()) + 1, int(m.group(1)),
                                 int(m.group(4)), int(m.group(5)), int(m.group(6) or 0), tzinfo=tz)
    except ValueError:
        return None


def sender_id(from_line):
    """(name, ID) of a From line; a line with only a known ID has no name."""
    blank = from_line.rfind(b" ")
    if blank >= 7:
        return from_line[7:blank], from_line[blank + 1:]
    ident = from_line[7:]
    bare = ident[1:] if ident.startswith(b"[") else ident
    bare = bare[:-1] if bare.endswith(b"]") else bare
    if re.fullmatch(rb"\d+,\d+", bare) or (
            bare[:9].upper() == b"INTERNET:" and re.fullmatch(rb"[\w.+-]+@[\w.-]+", bare[9:])):
        return b"", ident
    return ident, None


def expected_address(from_line):
    ident = sender_id(from_line)[1]
    if ident is not None:
        ident = ident[1:] if ident.startswith(b"[") else ident
        ident = ident[:-1] if ident.endswith(b"]") else ident
        if re.fullmatch(rb"\d+,\d+", ident):
            return ident.replace(b",", b".").decode() + "@compuserve.com", False
        if ident[:9].upper() == b"INTERNET:" and re.fullmatch(rb"[\w.+-]+@[\w.-]+", ident[9:]):
            return ident[9:].decode(), False
    return None, True


def check_message(got, src, where, marked_flag):
    problems = []
    date_line, from_line = src[0], src[1] if len(src) > 1 else b""
    subj_line = src[2] if len(src) > 2 else b""
    if got.defects:
        problems.append("message defects %r" % got.defects)
    for name in got.keys():
        if getattr(got[name], "defects", None):
            problems.append("%s defects %r" % (name, got[name].defects))
    colon = subj_line.find(b":")
    subject = cp437(subj_line[colon + 1:].lstrip(b" ") if colon >= 0 else subj_line.lstrip(b" "))
    if str(got["Subject"]) != subject:
        problems.append("subject %r, expected %r" % (str(got["Subject"]), subject))
    name = cp437(sender_id(from_line)[0].strip(b" "))
    address, made_up = expected_address(from_line)
    sender = got["From"].addresses[0]
    if sender.display_name != name:
        problems.append("sender name %r, expected %r" % (sender.display_name, name))
    if made_up:
        if not sender.domain.endswith(".invalid") or str(got["X-CIS-From"]) != cp437(from_line[7:]):
            problems.append("made-up sender %r, X-CIS-From %r" % (sender.addr_spec, got["X-CIS-From"]))
    elif sender.addr_spec != address:
        problems.append("address %r, expected %r" % (sender.addr_spec, address))
    date = expected_date(cp437(date_line[7:]))
    got_date = got["Date"].datetime if got["Date"] is not None else None
    if got_date != date:
        problems.append("date %r, expected %r" % (got_date, date))
    if str(got["X-CIS-Date"]) != cp437(date_line[7:]):
        problems.append("X-CIS-Date %r" % str(got["X-CIS-Date"]))
    marked = from_line[5:7] == b"!`"
    if marked_flag != marked:
        problems.append("flagged %r, expected %r" % (marked_flag, marked))
    # The empty line that ends the header block is the mail's separator.
    body_lines = src[4:] if len(src) > 3 and src[3] == b"" else src[3:]
    body = "".join(cp437(line) + "\n" for line in body_lines)
    text = got.get_payload(decode=True).decode("utf-8")
    if got["Content-Transfer-Encoding"] == "8bit" and got.get_unixfrom() is not None:
        text = re.sub(r"(?m)^>(>*From )", r"\1", text)
    if text != body:
        problems.append("body differs: %r... expected %r..." % (text[:80], body[:80]))
    return ["%s: %s" % (where, p) for p in problems]


def read_result(kind, path):
    if kind == "mbox":
        box = mailbox.mbox(path, factory=None, create=False)
        result = []
        for key in box.keys():
            raw = box.get_bytes(key, from_=True)
            msg = email.message_from_bytes(raw.split(b"\n", 1)[1], policy=email.policy.default)
            msg.set_unixfrom(raw.split(b"\n", 1)[0].decode())
            flags = box.get_message(key).get_flags()
            result.append((msg, "F" in flags, "R" in flags))
        return result
    box = mailbox.Maildir(path, factory=None, create=False)
    keys = sorted(box.keys(), key=lambda k: int(re.search(r"Q(\d+)", k).group(1)))
    if box.list_folders() or len(list(box.iterkeys())) != len(keys):
        raise SystemExit("unexpected Maildir layout")
    result = []
    for key in keys:
        info = box.get_message(key).get_info()
        msg = email.message_from_bytes(box.get_bytes(key), policy=email.policy.default)
        flags = info[2:] if info.startswith("2,") else ""
        result.append((msg, "F" in flags, "S" in flags))
    return result


def main():
    kind, source, result = sys.argv[1:4]
    with open(source, "rb") as f:
        expected = source_messages(f.read())
    got = read_result(kind, result)
    problems = []
    if len(got) != len(expected):
        problems.append("%d messages, expected %d" % (len(got), len(expected)))
    for n, ((msg, flagged, seen), src) in enumerate(zip(got, expected)):
        if not seen:
            problems.append("message %d: not marked as read" % n)
        problems += check_message(msg, src, "message %d" % n, flagged)
    for p in problems[:20]:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
