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


def segmented(segcap, k=0, limit=DRIVER_LIMIT, debug=False):
    """A heap of segments of segcap bytes and a capacity of 65536 + 64 k^2 (k < 64): the capacity
    1023 in the first two bytes, then segcap = 16 + 4 c + (d & 3) for c below 240, or
    65535 - 3000 (255 - c) above, and k = d >> 2."""
    choice = 31 if limit == DRIVER_LIMIT else limit + 2
    if segcap <= 975:
        c, low = divmod(segcap - 16, 4)
    else:
        c, low = 255 - (65535 - segcap) // 3000, 0
        assert 65535 - (255 - c) * 3000 == segcap
    assert 0 <= c < 256 and 0 <= k < 64 and 0 <= choice <= 31
    return bytes([255, choice << 3 | (4 if debug else 0) | 3, c, k << 2 | low])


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


def refusesecond():
    """The next operation's second request of the general-purpose heap is refused: the cell of an
    operation given a text in the arena, which asks for the room to copy it out first."""
    return bytes([12, 3])


THROWING = bytes([12, 4])
FATAL = bytes([12, 5])


def makeview(d, t):
    """gcstring(std::string_view) of a text from outside the arena."""
    return bytes([13, d]) + text(t)


# The length byte of a part of a block's text: every byte from its start on, or those and the
# NUL after them.
REST = 255
REST_AND_NUL = 254


def makeviewof(d, s, start, length):
    """gcstring(std::string_view) of the part of slot s's text that start and length name."""
    return bytes([14, d, s, start, length])


def assignview(d, holder, t):
    return bytes([15, d, holder]) + text(t)


def assignviewof(d, s, holder, start, length):
    return bytes([16, d, s, holder, start, length])


NPOS = 255


def substr(d, s, pos, count):
    """pos and count of 255 are npos."""
    return bytes([17, d, s, pos, count])


def swap(a, b, adl=False):
    return bytes([18, a, b, 1 if adl else 0])


# The kinds of right-hand side of append: a string (slot s), the text as a NUL-terminated text,
# as a view, its first byte as a char, or the part of slot s's text that start and length name.
APPEND_STRING, APPEND_TEXT, APPEND_VIEW, APPEND_CHAR, APPEND_PART = range(5)


def append(d, s, kind, t="", start=0, length=REST):
    return bytes([19, d, s, kind, start, length]) + text(t)


# The kinds of std text joined with slot a by plus: a view after it, before it, a std::string
# after it, before it, the first byte as a char after it, before it.
PLUS_VIEW, VIEW_PLUS, PLUS_STRING, STRING_PLUS, PLUS_CHAR, CHAR_PLUS = range(6)


def plus(d, a, kind, t):
    return bytes([20, d, a, kind]) + text(t)


def concat(d, a, b, c, t, start=0, length=REST):
    """gcconcat(slot a, t as a view, t as a text, the char c, the part of slot b's text)."""
    return bytes([21, d, a, b, ord(c), start, length]) + text(t)


def getline(d, t, calls=1, delim="\n"):
    """1 to 3 reads of a line from one stream over t; a delimiter other than the newline is a
    byte below 32."""
    how = (calls - 1) | (4 if delim == "\n" else ord(delim) << 3)
    assert delim == "\n" or ord(delim) < 32
    return bytes([22, d, how]) + text(t)


def clear(d):
    return bytes([23, d, 0, 0])


def moveconstruct(d, s):
    return bytes([23, d, s, 1])


def moveassign(d, s):
    return bytes([23, d, s, 2])


def wideindex(a, i):
    """i as a 32-bit two's-complement number, read at every width and sign."""
    i &= 0xFFFFFFFF
    return bytes([24, a, i >> 24, (i >> 16) & 255, (i >> 8) & 255, i & 255])


EVERY = b"".join([
    make(0), maketext(1, "alpha"), maketwo(2, "be", "ta"), copy(3, 1), assign(0, 2, 4),
    assigntext(1, 5, "gamma"), join(6, 1, 2), extract(7, "  delta\tepsilon\nzeta"), destroy(3),
    compare(1, 5, "gamma"), compare(6, 2, "gam"), index(6, 0), index(6, 7), index(6, 100),
    COMPACT, destroy(0), destroy(4), COMPACT, maketext(3, "\xe9t\xe9"), compare(3, 1, "\xe9"),
    index(3, 0)
])

EVERY_NEW = b"".join([
    maketext(0, "source text"), makeview(1, "view\0cut"), makeview(2, ""),
    makeviewof(3, 0, 2, 4), makeviewof(4, 0, 7, REST_AND_NUL), assignview(1, 5, "assigned"),
    assignviewof(2, 0, 6, 0, 6), assignviewof(0, 0, 7, 3, REST), destroy(5), substr(5, 0, 1, 3),
    substr(5, 0, NPOS, 0), substr(5, 0, 8, NPOS), swap(1, 2), swap(3, 4, True),
    compare(1, 2, "source"), COMPACT, assignviewof(3, 3, 3, 200, REST), index(4, 3)
])

EVERY_IDIOM = b"".join([
    maketext(0, "head"), maketext(1, "tail"), append(0, 1, APPEND_STRING),
    append(0, 0, APPEND_TEXT, "+text"), append(0, 0, APPEND_VIEW, "view\0cut"),
    append(0, 0, APPEND_CHAR, "c"), append(0, 0, APPEND_CHAR, ""), append(0, 0, APPEND_PART,
                                                                     start=2, length=3),
    append(1, 1, APPEND_STRING), plus(2, 0, PLUS_VIEW, "v"), plus(3, 0, VIEW_PLUS, "w"),
    plus(4, 1, PLUS_STRING, "s\0t"), plus(5, 1, STRING_PLUS, ""), plus(6, 0, PLUS_CHAR, "x"),
    plus(7, 0, CHAR_PLUS, "\0"), concat(2, 0, 1, "!", "mid", 1, REST_AND_NUL),
    concat(3, 2, 2, "\0", ""), getline(4, "one\ntwo\n\nlast", 3), getline(5, "", 2),
    getline(5, "a;b\0c;", 3, "\0"), getline(6, "nul\0in\nline", 1), clear(7), clear(7),
    moveconstruct(7, 0), moveassign(1, 2), moveassign(3, 3), wideindex(4, 0), wideindex(4, 2),
    wideindex(4, 65536), wideindex(4, -1), wideindex(4, 1 << 31), COMPACT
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
    "every-new-operation": header(400) + EVERY_NEW,
    "every-new-operation-debug-limit-0": header(400, 0, True) + EVERY_NEW,
    "every-operation-throwing": header(400, 2) + THROWING + EVERY + EVERY_NEW,
    "small-arena-runs-out-throwing": header(60) + THROWING + b"".join([
        maketext(0, "0123456789"), maketext(1, "abcdefghij"), maketext(2, "klmnopqrst"),
        destroy(1), maketext(4, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), join(5, 0, 0),
        assigntext(2, 7, "0123456789" * 4), extract(0, "x" * 40), make(6), substr(7, 2, 0, NPOS),
        makeviewof(7, 2, 1, REST), assignviewof(2, 0, 7, 0, REST), assignview(0, 7, "u" * 20)
    ]),
    "view-of-an-outside-text": header(1000) + b"".join([
        makeview(0, "ab\0cd"), makeview(1, ""), makeview(2, "\0"), makeview(3, "\xe9t\xe9"),
        bytes([13, 4]) + longtext(65535, "q"), assignview(0, 4, "xyz"), assignview(0, 5, "a\0b"),
        assignview(1, 1, ""), THROWING, bytes([13, 6]) + longtext(65536, "r"),
        bytes([15, 0, 0]) + longtext(65100, "s"), bytes([1, 6]) + longtext(65534, "t")
    ]),
    # In debug mode the allocation removes the dead block below the source and moves it, so the
    # text must be copied out before it.
    "view-of-a-block-copied-before-it-moves": header(400, DRIVER_LIMIT, True) + b"".join([
        maketext(0, "dead"), maketext(1, "moving source"), destroy(0), makeviewof(2, 1, 0, REST),
        maketext(4, "dead too"), maketext(5, "second source"), destroy(4),
        assignviewof(2, 5, 2, 7, REST), destroy(1), substr(6, 5, 1, 5)
    ]),
    # The target is its block's only holder; under the fatal policy that block is dead before
    # the allocation, which removes it and writes the new block over its room. The text is
    # copied out first. Under the throwing policy the old block lives on and the new one cannot
    # fit beside it.
    "assignment-from-its-own-view-removes-its-old-block": header(30, DRIVER_LIMIT, True) +
    b"".join([
        maketext(0, "a" * 12), assignviewof(0, 0, 0, 1, REST), THROWING,
        assignviewof(0, 0, 0, 0, REST_AND_NUL), FATAL, assignviewof(0, 0, 0, 2, 3)
    ]),
    # The throwing counterpart of assignment-reuses-the-room-of-its-old-block: the old block is
    # let go of only after the new one is made, so each assignment is refused and the target
    # keeps its text; back under the fatal policy the room is reused again.
    "throwing-assignment-keeps-its-old-block": header(30) + b"".join([
        THROWING, maketext(0, "aaaaaaaaaaaa"), assigntext(0, 0, "bbbbbbbbbbbb"),
        extract(0, "cccccccccccc"), assignview(0, 1, "dddddddddddd"), FATAL,
        assigntext(0, 0, "bbbbbbbbbbbb")
    ]),
    # A text in the arena is copied out before the cell is taken: the first refused request is
    # the copy's, the second the cell's; an empty part is no arena text and asks for the cell
    # only. Each under both policies.
    "arena-text-copy-refused-before-the-cell": header(300) + b"".join([
        maketext(0, "source"), refusecell(), makeviewof(1, 0, 0, REST), refusesecond(),
        makeviewof(1, 0, 1, 3), refusealloc(), makeviewof(1, 0, 0, 2), refusecell(),
        makeviewof(1, 0, 200, REST), refusesecond(), makeviewof(1, 0, 200, REST),
        maketext(1, "target"), refusecell(), assignviewof(1, 0, 2, 0, REST),
        maketext(1, "target"), refusesecond(), assignviewof(1, 1, 2, 0, REST),
        maketext(1, "target"), refusealloc(), assignviewof(1, 1, 2, 0, REST),
        maketext(1, "target"), THROWING, refusecell(), makeviewof(2, 0, 0, REST), refusesecond(),
        makeviewof(2, 0, 1, 3), refusealloc(), makeviewof(2, 0, 0, 2), refusecell(),
        makeviewof(2, 0, 200, REST), refusecell(), assignviewof(1, 0, 2, 0, REST),
        refusesecond(), assignviewof(1, 1, 2, 0, REST), refusealloc(),
        assignviewof(1, 1, 2, 3, REST), refusesecond(), assignviewof(1, 1, 2, 0, 0)
    ]),
    "throwing-policy-every-refusal": header(60) + b"".join([
        THROWING, refusecell(), make(0), refusealloc(), maketext(0, "a"),
        maketext(0, "0123456789"), refusecell(), maketwo(1, "a", "b"), refusealloc(),
        join(2, 0, 0), maketext(3, "x" * 40), copy(4, 0), refusecell(), assigntext(0, 5, "new"),
        refusealloc(), extract(0, "line"), refusecell(), substr(5, 0, 0, NPOS), refusealloc(),
        substr(5, 0, 2, 2), refusecell(), makeview(5, "v"), refusealloc(),
        assignview(4, 5, "w"), refusealloc(), assignviewof(0, 0, 5, 0, REST), FATAL,
        refusecell(), make(6), THROWING, refusealloc(), substr(7, 4, 11, 0)
    ]),
    "substr-positions": header(400) + b"".join([
        maketext(0, "substring"), substr(1, 0, 0, NPOS), substr(2, 0, 3, 4), substr(3, 0, 9, NPOS),
        substr(4, 0, 10, 0), substr(4, 0, NPOS, 5), substr(5, 0, 2, 200), make(6),
        substr(7, 6, 0, NPOS), substr(7, 6, 1, 0), substr(0, 0, 0, NPOS)
    ]),
    # The allocation moves the source down over a dead block: its text is read after it.
    "substr-after-the-source-moves": header(400, DRIVER_LIMIT, True) + b"".join([
        maketext(0, "dead"), maketext(1, "moving"), destroy(0), substr(2, 1, 1, 4),
        substr(3, 2, 0, NPOS)
    ]),
    "every-idiom": header(600) + EVERY_IDIOM,
    "every-idiom-debug-limit-0": header(600, 0, True) + EVERY_IDIOM,
    "every-idiom-throwing": header(600, 2) + THROWING + EVERY_IDIOM,
    # Each new making operation refused at its cell, at its allocation and, for a piece in the
    # arena or a last line without its newline, at the copy before the cell, under both policies;
    # an append and a line keep the old text when refused.
    "idioms-refused": header(300) + b"".join(
        [maketext(0, "base"), maketext(1, "more")] + [
            policy + b"".join([
                refusecell(), append(0, 1, APPEND_STRING), refusealloc(),
                append(0, 0, APPEND_TEXT, "t"), refusecell(), append(0, 1, APPEND_PART),
                refusesecond(), append(0, 1, APPEND_PART), refusealloc(),
                plus(2, 0, PLUS_VIEW, "v"), refusecell(), plus(2, 0, CHAR_PLUS, "c"),
                refusecell(), concat(3, 0, 1, "c", "t"), refusesecond(), concat(3, 0, 1, "c", "t"),
                refusecell(), getline(0, "line\n"), refusecell(), getline(0, "last"),
                refusesecond(), getline(0, "last"), refusealloc(), getline(0, "x\ny", 2),
                maketext(0, "base")
            ]) for policy in (FATAL, THROWING)
        ]),
    # An append whose old block's room the allocation cannot reuse, since the text is copied
    # from it: the arena must hold both.
    "append-needs-room-for-both": header(40) + b"".join([
        maketext(0, "0123456789"), append(0, 0, APPEND_TEXT, "abc"), THROWING,
        append(0, 0, APPEND_STRING), FATAL, append(0, 0, APPEND_STRING)
    ]),
    "getline-long-lines": header(1000) + b"".join([
        maketext(0, "old"), getline(0, "x" * 150 + "\n" + "y" * 90, 3),
        bytes([22, 1, 4]) + longtext(65100, "z"), getline(1, "\n\n", 3, "\n")
    ]),
    "swap-member-and-adl": header(200) + b"".join([
        maketext(0, "left"), maketext(1, "right"), copy(2, 0), swap(0, 1), swap(2, 0, True),
        swap(3, 0), swap(0, 0), swap(2, 2, True), destroy(1), compare(0, 2, "right"),
        maketext(5, "other"), swap(5, 0, True), destroy(0), swap(2, 5)
    ]),
    # A heap of segments of 64 bytes: every operation, its texts spread over segments.
    "segments-every-operation": segmented(64) + EVERY + EVERY_NEW,
    "segments-every-idiom-debug-limit-0": segmented(40, 0, 0, True) + EVERY_IDIOM,
    "segments-every-operation-throwing": segmented(48, 0, 2) + THROWING + EVERY + EVERY_NEW,
    # Texts too long for a segment of 100 bytes are large blocks; a dead one is given back at the
    # next release, and a view of one is read in place, never copied out.
    "segments-large-blocks": segmented(100, 0, 5) + b"".join([
        observe(), maketext(0, "small"), maketext(1, "L" * 120), makeviewof(2, 1, 3, REST),
        append(1, 1, APPEND_TEXT, "more"), destroy(2), refusesecond(), maketext(3, "M" * 200),
        copy(4, 1), destroy(1), destroy(4), maketext(5, "after"), COMPACT
    ]),
    # One block a segment of 32 bytes; once three segments hold only dead blocks the next release
    # gives back all but two, and a new segment is taken from those given back first.
    "segments-empty-ones-given-back": segmented(32, 0, 29) + b"".join(
        [observe()] + [maketext(i, "seg%d-text" % i) for i in range(8)] +
        [destroy(i) for i in (0, 2, 4, 6)] + [maketext(0, "n0-text-."), maketext(2, "n2-text-.")] +
        [destroy(i) for i in range(8)] + [maketext(i, "again-%d" % i) for i in range(4)]),
    # Segments of 65535 bytes, three of them: a long text fills one, and when the current one is
    # full the segment a compaction frees the most in is taken over; a longer text is a large
    # block, refused once the capacity is spent.
    "segments-buckets-and-large-refused": segmented(65535, 46, 3) + b"".join([
        observe(), maketext(0, "a"), makelong(1, 65024, "x"), makelong(2, 65100, "y"),
        destroy(1), makelong(3, 65024, "z"), makelong(4, 65600, "w"), THROWING,
        makelong(5, 65700, "v"), destroy(0), COMPACT, destroy(3), COMPACT, destroy(2),
        maketext(6, "b"), destroy(4), FATAL, makelong(5, 65700, "v")
    ]),
    # The second request of an operation is a new segment's memory, or a large block's.
    "segments-refused-memory": segmented(16, 0, 4) + b"".join([
        refusesecond(), maketext(0, "a"), maketext(0, "b"), refusesecond(), maketext(1, "cd"),
        refusesecond(), maketext(2, "large text"), maketext(2, "large text"), THROWING,
        refusesecond(), maketext(3, "ef"), refusesecond(), maketext(4, "large again"), FATAL
    ]),
    # A capacity a long text all but fills: small texts then find no new segment, and take the
    # most room left; the long one dies and its room comes back at the next release.
    "segments-capacity-runs-out": segmented(200, 0, 1) + b"".join(
        [observe(), makelong(0, 65024, "q")] + [maketext(1 + i % 6, "t" * 60) for i in range(12)] +
        [destroy(0), maketext(7, "u" * 150), makelong(0, 65024, "r")]),
    # The current segment, all its blocks dead, has as much room as the best bucket's head: it
    # is compacted in place rather than left.
    "segments-current-compacted-in-place": segmented(65535, 46) + b"".join([
        observe(), maketext(0, "a"), makelong(1, 65024, "x"), makelong(2, 65024, "y"),
        destroy(1), destroy(2), makelong(3, 65024, "z")
    ]),
    # The release limit's compactions take over the segment with more dead bytes and leave one
    # with no block at all on the empty list: taken again, it has nothing to compact.
    "segments-empty-list-holds-a-segment-with-no-block": segmented(40, 0, 0) + b"".join([
        observe(), maketext(0, "a" * 20), maketext(1, "b" * 20), destroy(0), destroy(1),
        maketext(2, "c" * 20), maketext(3, "d" * 20)
    ]),
    # A string assigned a view of its own large block, its last holder, under the fatal policy:
    # the text is copied out before the cell is taken, since the allocation may give the old
    # block back; the copy and the cell refused in turn, a NUL alone copied too, and a shared
    # block or the throwing policy copying nothing.
    "segments-own-large-text-copied-out": segmented(16) + b"".join([
        maketext(0, "a large text here"), assignviewof(0, 0, 0, 2, REST),
        maketext(0, "a large text again"), refusecell(), assignviewof(0, 0, 0, 1, REST),
        assignviewof(0, 0, 0, 1, REST), maketext(0, "another large text"), refusesecond(),
        assignviewof(0, 0, 0, 0, REST), maketext(0, "a third large text"),
        assignviewof(0, 0, 1, 200, REST_AND_NUL), maketext(0, "a fourth large one"), copy(2, 0),
        assignviewof(0, 0, 0, 3, REST), THROWING, assignviewof(2, 2, 0, 1, REST)
    ]),
    # A long string assigned another: its old large block dies before the new one is asked for,
    # and is given back at once for its room in the capacity, not at the next release.
    "segments-dead-large-block-given-back-for-another": segmented(100, 0, 5) + b"".join([
        observe(), makelong(0, 65024, "q"),
        bytes([5, 0, 0]) + longtext(65024, "r"), maketext(1, "small"), destroy(1)
    ]),
    # Two empty segments are kept, until a large block needs their room in the capacity.
    "segments-empty-ones-given-back-for-a-large-block": segmented(100) + b"".join(
        [observe()] + [maketext(i, "t" * 60) for i in range(6)] +
        [destroy(0), destroy(1), makelong(6, 65024, "L")]),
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
