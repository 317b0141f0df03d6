#!/usr/bin/env python3
"""Writes the generated end-to-end archives under tests/fixtures.

gen-mixed.mes: short messages in orders that are hard on a sort (a run
appended to itself, two sorted runs joined, rising then falling), many
equal keys whose messages differ in the sender (so the order of equal keys
decides which one survives), exact duplicates, two messages longer than
the copy buffer, and a last message without a line end.
gen-tail.mes: a few messages whose last one is longer than the copy
buffer and ends without a line end.
Deterministic: the same bytes on every run.
"""
import random
import sys

MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
WORDS = ("modem settings library upload forum meeting printer driver "
         "registration shareware conference sysop archive question").split()


def message(rng, subject, day, minute, sender, body_lines, line_end=True):
    head = "Date:  %02d-%s-93 10:%02d EST\r\nFrom:  Sender %d [7%04d,%d]\r\nSubj:  %s\r\n\r\n" % (
        day, MONTHS[day % 12], minute, sender, sender, sender % 97, subject)
    body = "".join(" ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 9))) + "\r\n"
                   for _ in range(body_lines))
    text = head + body
    return text if line_end else text.rstrip("\r\n")


def long_message(rng, subject, size, line_end=True):
    text = message(rng, subject, 7, 7, 4242, 1)
    while len(text) < size:
        text += " ".join(rng.choice(WORDS) for _ in range(12)) + "\r\n"
    return text if line_end else text.rstrip("\r\n")


def keyed(rng, k, sender):
    # Few subjects and dates: many messages share a key, some differ only
    # in the sender and stay the same size.
    return message(rng, "Topic %02d" % (k % 23), 1 + k % 5, k % 3, sender, 2 + k % 4)


def mixed():
    rng = random.Random(8)
    keys = [rng.randrange(400) for _ in range(150)]
    run = [keyed(random.Random(k), k, k % 7) for k in keys]
    out = run + run                                    # appended to itself
    a = sorted(rng.randrange(400) for _ in range(100))
    b = sorted(rng.randrange(400) for _ in range(100))
    out += [keyed(random.Random(k), k, 7 + i % 3) for i, k in enumerate(a + b)]  # sorted runs joined
    rise = sorted(rng.randrange(400) for _ in range(150))
    out += [keyed(random.Random(k), k, 11) for k in rise + rise[::-1]]  # rising then falling
    out.insert(40, long_message(rng, "Big one", 70000))
    out.insert(300, long_message(rng, "Big two", 65530))
    out.insert(500, out[300])                          # an exact long duplicate
    out.append(message(rng, "Last words", 9, 9, 99, 3, line_end=False))
    return "".join(out)


def tail():
    rng = random.Random(9)
    out = [message(rng, "Short %d" % (n % 4), 1 + n, n, n, 3) for n in range(20)]
    out.append(long_message(rng, "Short 2", 66000, line_end=False))
    return "".join(out)


def main(directory):
    for name, text in (("gen-mixed.mes", mixed()), ("gen-tail.mes", tail())):
        with open("%s/%s" % (directory, name), "wb") as f:
            f.write(text.encode("ascii"))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "tests/fixtures")
