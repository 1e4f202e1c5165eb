#!/usr/bin/env python3
"""Writes the seed corpora fuzz/corpus/ops and fuzz/corpus/textmode.

The seeds are small inputs that reach each operation and each rule once, so that fuzzing starts
from every path instead of finding them again. The input formats are described at the top of
ops_fuzzer.cpp and textmode_fuzzer.cpp. Run from anywhere; the seed files are rewritten.
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))

# ---------------------------------------------------------------------------------------------
# ops_fuzzer: two header bytes, then operations.


# The driver's release limit, which ops_fuzzer.cpp chooses with 31. It mirrors
# linepair_release_limit in app/linepair.h, which this script cannot read: change both together.
DRIVER_LIMIT = 12000


def header(capacity, limit=DRIVER_LIMIT, debug=False):
    """capacity = 4 * a + (b & 3); b >> 3 is the limit plus 2, or 31 for the driver's limit; b & 4
    is debug."""
    a, low = divmod(capacity, 4)
    choice = 31 if limit == DRIVER_LIMIT else limit + 2
    assert 0 <= a < 256 and 0 <= choice <= 31
    return bytes([a, choice << 3 | (4 if debug else 0) | low])


def text(s):
    data = s.encode("latin-1") if isinstance(s, str) else s
    assert len(data) < 255
    return bytes([len(data)]) + data


def longtext(n, fill):
    """A text of n bytes, 65024 <= n < 66048, all `fill`."""
    v = n - 65024
    return bytes([255, v >> 8, v & 255, ord(fill)])


def make(d):
    return bytes([0, d])


def maketext(d, t):
    return bytes([1, d]) + text(t)


def makelong(d, n, fill):
    return bytes([1, d]) + longtext(n, fill)


def maketwo(d, t1, t2):
    return bytes([2, d]) + text(t1) + text(t2)


def copy(d, s):
    return bytes([3, d, s])


def assign(d, s, holder):
    return bytes([4, d, s, holder])


def assigntext(d, holder, t):
    return bytes([5, d, holder]) + text(t)


def join(d, a, b):
    return bytes([6, d, a, b])


def extract(d, t):
    return bytes([7, d]) + text(t)


def destroy(d):
    return bytes([8, d])


def compare(a, b, t):
    return bytes([9, a, b]) + text(t)


def index(a, i):
    return bytes([10, a, i & 255, i >> 8])


COMPACT = bytes([11])


def refusecell():
    return bytes([12, 0])


def refusealloc():
    return bytes([12, 1])


def observe():
    """Sets the heap's observer, or takes it away when it is set."""
    return bytes([12, 2])


EVERY = b"".join([
    make(0), maketext(1, "alpha"), maketwo(2, "be", "ta"), copy(3, 1), assign(0, 2, 4),
    assigntext(1, 5, "gamma"), join(6, 1, 2), extract(7, "  delta\tepsilon\nzeta"), destroy(3),
    compare(1, 5, "gamma"), compare(6, 2, "gam"), index(6, 0), index(6, 7), index(6, 100),
    COMPACT, destroy(0), destroy(4), COMPACT, maketext(3, "\xe9t\xe9"), compare(3, 1, "\xe9"),
    index(3, 0)
])

OPS = {
    # With the observer set every allocation takes the heap's slow path; each kind of event and
    # each cause of compaction happens once while it is set, and again once it is gone.
    "observer-sees-every-event": header(60, 2) + b"".join([
        observe(), maketext(0, "abc"), maketext(1, "defgh"), destroy(0), maketext(2, "ijklmnopq"),
        destroy(1), destroy(2), maketext(3, "r" * 40), refusealloc(), maketext(4, "s"),
        maketext(5, "t" * 50), COMPACT, observe(), maketext(6, "uvw"), destroy(3), destroy(6),
        COMPACT, observe(), maketext(7, "x" * 30)
    ]),
    "every-operation": header(400) + EVERY,
    "every-operation-debug-limit-0": header(400, 0, True) + EVERY,
    "every-operation-limit-2": header(400, 2) + EVERY,
    "empty-arena": header(0) + make(0) + maketext(1, "a"),
    # 11 letters ask for 12 bytes, a block of 20: exactly the arena; one byte more cannot fit.
    "block-that-exactly-fits": header(20) + b"".join([
        maketext(0, "abcdefghijk"), maketext(1, ""), destroy(0), maketext(2, "abcdefghijkl"),
        maketext(3, "abcdefghijk")
    ]),
    "small-arena-runs-out": header(60) + b"".join([
        maketext(0, "0123456789"), maketext(1, "abcdefghij"), maketext(2, "klmnopqrst"),
        destroy(1), maketext(4, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), join(5, 0, 0),
        assigntext(2, 7, "0123456789" * 4), extract(0, "x" * 40), make(6)
    ]),
    # The old block dies before the new one is made, so the compaction can make room from it.
    "assignment-reuses-the-room-of-its-old-block": header(30) + b"".join([
        maketext(0, "aaaaaaaaaaaa"), assigntext(0, 0, "bbbbbbbbbbbb"), extract(0, "cccccccccccc")
    ]),
    "text-near-16-bits": header(1000) + b"".join([
        maketext(0, "ab"), makelong(1, 65535, "q"), makelong(2, 65536, "r"),
        makelong(3, 65537, "s"), bytes([2, 4]) + longtext(65534, "u") + text("v")
    ]),
    "refused-cell-and-allocation": header(300, 3) + b"".join([
        maketext(0, "one"), refusecell(), maketext(1, "two"), refusealloc(), maketext(2, "three"),
        refusecell(), assigntext(0, 3, "four"), maketext(0, "five"), refusealloc(),
        extract(0, "six"), maketext(0, "seven"), refusecell(), join(4, 0, 0), refusealloc(),
        make(5), refusealloc(), copy(6, 0)
    ]),
    "shared-blocks-and-self-assignment": header(200, 1, True) + b"".join([
        maketext(0, "s"), copy(1, 0), copy(2, 1), assign(0, 0, 3), assign(1, 2, 7), destroy(0),
        destroy(1), destroy(2), destroy(3), COMPACT, assign(7, 7, 7), join(5, 7, 7), join(6, 5, 5),
        destroy(7), COMPACT
    ]),
    # In debug mode an allocation first removes every dead run: here two, split by a live block.
    "debug-mode-removes-every-dead-run": header(400, DRIVER_LIMIT, True) + b"".join([
        maketext(0, "A"), maketext(1, "B"), maketext(2, "C"), maketext(3, "D"), maketext(4, "E"),
        destroy(1), destroy(3), make(5)
    ]),
    # The allocation for the result moves both operands down over a dead block, so their texts
    # must be taken after it.
    "join-after-the-operands-move": header(400, DRIVER_LIMIT, True) + b"".join([
        maketext(0, "dead"), maketext(1, "left"), maketext(2, "right"), destroy(0), join(3, 1, 2),
        join(4, 3, 3)
    ]),
    # Two dead runs: a compaction removes the first only.
    "compaction-removes-the-first-dead-run": header(400) + b"".join([
        maketext(0, "A"), maketext(1, "B"), maketext(2, "C"), maketext(3, "D"), maketext(4, "E"),
        destroy(1), destroy(3), COMPACT, COMPACT, COMPACT
    ]),
    "extraction-line-rule": header(1000, 5) + b"".join([
        make(0), extract(0, " \t\v\f\r\n lead trail  \nnext"), extract(0, "x" * 200 + "\n"),
        extract(0, "ab\0cd\n"), extract(0, ""), extract(0, "   \n\n  "),
        extract(0, "y" * 254), bytes([7, 0]) + longtext(65100, "z")
    ]),
    "comparison-and-hash": header(600) + b"".join([
        maketext(0, "abc"), maketext(1, "abc"), maketext(2, "abd"), maketext(3, "ab"),
        maketext(4, "\xff"), maketext(5, "\x01"), make(6), compare(0, 1, "abc"),
        compare(0, 2, "abd"), compare(0, 3, "abcd"), compare(4, 5, "\x80"), compare(6, 0, ""),
        compare(4, 6, "\xff\x00z")
    ]),
    "character-access-edges": header(200) + b"".join([
        maketext(0, "a\x80\xff"), index(0, 0), index(0, 1), index(0, 2), index(0, 3), index(0, 4),
        index(0, 65535), make(1), index(1, 0), index(1, 1)
    ]),
}

# ---------------------------------------------------------------------------------------------
# textmode_fuzzer: a control byte, a boundary byte when padding, then the file.


def control(debug=False, limit=0, pad=False, crpad=False):
    return bytes([(1 if debug else 0) | limit << 1 | (0x10 if pad else 0) | (0x20 if crpad else 0)])


def letters(n, start=0):
    return bytes(97 + (start + i) % 26 for i in range(n))


SAMPLE = b"alpha\nbeta\ngamma   \ndelta\nepsilon\n"

TEXTMODE = {
    "sample": control() + SAMPLE,
    "sample-debug-limit-0": control(True, 1) + SAMPLE,
    "empty-file": control(),
    "odd-number-of-lines": control(False, 2) + b"one\ntwo\nthree\n",
    "only-whitespace": control(False, 3) + b" \t\n\v\f\r\n  ",
    "crlf-and-lone-cr": control(False, 3) + b"one\r\ntwo\r\nthree\rfour\r\n",
    "ended-by-cr-alone": control() + b"one\rtwo\rthree\r",
    "eof-byte-ends-input": control(False, 2) + b"a\nb\nc\x1ad\ne\n",
    "nul-ends-a-line": control(True, 4) + b"ab\x00cd\nef\n\x00\ngh",
    "long-lines-split-after-254": control(False, 5) + letters(300) + b"\n" + letters(254) +
    b"\n" + letters(255) + b"\n \t\v\f x \n",
    "blank-lines-and-leading-whitespace": control(False, 6) +
    b"\n\n   lead\n\t\ttab trail  \n\n\nlast",
    # 100 bytes in the first 64 KiB block, the rest, a CR LF and a 0x1A among them, in the second.
    "line-across-the-first-block": control(False, 7, True) + bytes([100]) + letters(200) +
    b"\r\n" + letters(10) + b"\x1azzz",
    # The input ends in the first block; the second, which holds more lines, is never read.
    "eof-byte-in-the-first-block": control(False, 0, True) + bytes([5]) + b"ab\x1acdef\ngh\n",
    # The padding fills the first block with carriage returns, which leaves nothing of it.
    "carriage-returns-fill-the-first-block": control(True, 1, True, True) + bytes([0]) +
    b"ab\r\ncd\n",
    # About 100 bytes of blocks a pass: the arena fills and the allocation compacts.
    "many-passes-fill-the-arena": control() + b"".join(letters(1, i) + b"\n" for i in range(150)),
}


# Other files in the directories, such as crash reproducers kept as regression inputs, are left.
def writecorpus(name, seeds):
    directory = os.path.join(HERE, "corpus", name)
    os.makedirs(directory, exist_ok=True)
    for seed, data in seeds.items():
        with open(os.path.join(directory, seed), "wb") as f:
            f.write(data)


writecorpus("ops", OPS)
writecorpus("textmode", TEXTMODE)
