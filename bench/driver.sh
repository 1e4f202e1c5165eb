#!/usr/bin/env bash
# The driver benchmark: linepair against the same work done with no heap at all (the floor), by
# four std::string programs, by awk and by cat, on one generated input.
#
#   bench/driver.sh [--tiny] [--size BYTES] [--rounds N] [--build-dir DIR]
#
#   --size BYTES     the input's size (default 84000000)
#   --rounds N       timed runs of each program (default 9)
#   --build-dir DIR  a LINEPAIR_BENCH build (default build/bench), as `make bench` makes
#   --tiny           a 100 KB input and one round, for CI; a later --size or --rounds wins
#
# First the correctness check: linepair, the five peers and awk each run once with standard
# output to a file, and their reports must be equal once the two counts and the seconds are
# masked; the script fails when they are not, or when a program exits with a status other than 0.
# Then each of the eight runs once per round, in an order that rotates from round to round, with
# standard output into a pipe that runstat drains, timed by runstat (CPU time, user and system,
# of the program alone; wall clock; peak resident set). It prints a table of the median CPU
# times, the machine, the peak resident set of linepair on a 1 MB input (a tenth of the full
# input when that is under 10 MB) and on the full input, and whether each target holds. The
# targets are information: the script exits 0 once the check has passed, whatever the timings.
set -euo pipefail
cd "$(dirname "$0")/.."

size=84000000
rounds=9
build=build/bench
usage() {
  echo "usage: bench/driver.sh [--tiny] [--size BYTES] [--rounds N] [--build-dir DIR]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --tiny) size=100000 rounds=1 ;;
    --size) [ $# -ge 2 ] || usage; size=$2; shift ;;
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift ;;
    --build-dir) [ $# -ge 2 ] || usage; build=$2; shift ;;
    *) usage ;;
  esac
  shift
done
# Below 1000 bytes the input could hold no text line, and linepair's one pass over an input
# without one (" EOS") has no counterpart in the awk pairing.
if ! [[ $size =~ ^[0-9]+$ ]] || [ "$size" -lt 1000 ]; then
  echo "--size must be a number of at least 1000" >&2
  exit 2
fi
if ! [[ $rounds =~ ^[0-9]+$ ]] || [ "$rounds" -lt 1 ]; then
  echo "--rounds must be a number of at least 1" >&2
  exit 2
fi

linepair=$build/app/linepair
peer=$build/bench/stdstring_linepair
fastpeer=$build/bench/fast_stdstring_linepair
arenapeer=$build/bench/arena_linepair
reusepeer=$build/bench/reusing_stdstring_linepair
floor=$build/bench/floor_linepair
genlines=$build/bench/genlines
runstat=$build/bench/runstat
for tool in "$linepair" "$peer" "$fastpeer" "$arenapeer" "$reusepeer" "$floor" "$genlines" \
  "$runstat"; do
  [ -x "$tool" ] || { echo "missing $tool: build with make bench first" >&2; exit 2; }
done

# Pairs the lines as linepair does on the generated input, whose only whitespace is blanks, tabs
# and newlines: leading whitespace stripped, lines left empty skipped, a leftover line paired with
# the empty text; the same framing, with 0 for both counts and for the seconds.
# shellcheck disable=SC2016  # awk's own $0, not the shell's
awkprog='BEGIN { print 0 }
{ sub(/^[ \t]+/, "") }
$0 == "" { next }
held { print first " " $0 "EOS"; held = 0; next }
{ first = $0; held = 1 }
END { if (held) print first " EOS"; printf "0\nElapsed time is 0 sec" }'

# The input of a size is generated once and kept, and made again when the generator is newer.
data=$build/bench/data
mkdir -p "$data"
input_of() {
  local file=$data/lines-$1.txt
  if [ ! -f "$file" ] || [ "$genlines" -nt "$file" ]; then
    "$genlines" "$file.tmp" "$1"
    mv "$file.tmp" "$file"
  fi
  echo "$file"
}
input=$(input_of "$size")
# The small input is 1 MB, or a tenth of a smaller full input (the tiny run's), so that it is
# always the smaller of the two.
smallsize=1000000
[ "$size" -ge 10000000 ] || smallsize=$((size / 10 > 1000 ? size / 10 : 1000))
small=$(input_of "$smallsize")
inputbytes=$(wc -c <"$input")

# run NAME OUTPUT [FILE]: runs one of the eight programs on FILE, the input by default; prints
# SECONDS MAXRSS STATUS CPU.
run() {
  local file=${3:-$input}
  case "$1" in
    linepair) "$runstat" "$2" "$linepair" "$file" ;;
    peer) "$runstat" "$2" "$peer" "$file" ;;
    fastpeer) "$runstat" "$2" "$fastpeer" "$file" ;;
    arenapeer) "$runstat" "$2" "$arenapeer" "$file" ;;
    reusepeer) "$runstat" "$2" "$reusepeer" "$file" ;;
    floor) "$runstat" "$2" "$floor" "$file" ;;
    awk) "$runstat" "$2" awk "$awkprog" "$file" ;;
    cat) "$runstat" "$2" cat "$file" ;;
  esac
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A report with the first line, the second count and the seconds masked. Each is masked only
# when it has the report's form, so a malformed one shows as a difference.
mask() {
  local counts
  counts=$(wc -l <"$1")
  [ "$counts" -ge 2 ] || { echo "(not a report: $counts lines)"; return; }
  sed -E -e '1s/^[0-9]+$/COUNT/' -e "${counts}s/^[0-9]+\$/COUNT/" \
    -e '$s/^Elapsed time is -?[0-9]+ sec$/Elapsed time is SECONDS sec/' "$1"
}

awkpath=$(readlink -f "$(command -v awk)")
awkversion=$(awk -W version 2>/dev/null | head -n 1 || true)
echo "# linepair driver benchmark"
echo
echo "input: $input, $inputbytes bytes, $(wc -l <"$input") lines"
echo "awk: $awkpath (${awkversion:-version unknown})"
echo

echo "## Correctness"
out=$build/bench/out
mkdir -p "$out"
checked=(linepair floor reusepeer peer fastpeer arenapeer awk)
for p in "${checked[@]}"; do
  read -r secs rss status cpu < <(run "$p" "$out/$p.txt") || fail "runstat could not run $p"
  [ "$status" -eq 0 ] || fail "$p exited with status $status"
  echo "$p: exit 0, $(wc -c <"$out/$p.txt") bytes of report in $secs s"
done
for p in "${checked[@]:1}"; do
  if ! cmp -s <(mask "$out/linepair.txt") <(mask "$out/$p.txt"); then
    echo "the reports of linepair and $p differ (counts and seconds masked):" >&2
    diff <(mask "$out/linepair.txt") <(mask "$out/$p.txt") | head -n 20 >&2 || true
    fail "linepair and $p disagree; the reports are in $out"
  fi
done
passes=$(($(wc -l <"$out/linepair.txt") - 2))
echo "the ${#checked[@]} reports are equal with the counts and seconds masked: $passes passes"
rm -f "$out"/*.txt

# The generated input has no carriage return, 0x1A or NUL and no line past 254 characters, so
# the peers that apply the text-mode rules and the line rule in full are also checked on a small
# input of such lines: CR LF and a bare CR, a NUL inside a line, lines of 300 and of 254
# characters and one of 254 with a CR among them, blank lines, and a 0x1A after whitespace that
# ends the input before the text after it.
tricky=$out/tricky.txt
{
  printf 'first\r\nsecond\r\n\r\nthird\rline\n\tfourth\n'
  printf 'nul\0inside\nafter\n'
  printf 'x%.0s' {1..300}
  printf '\n'
  printf 'y%.0s' {1..254}
  printf '\r\n'
  printf 'z%.0s' {1..200}
  printf '\r'
  printf 'z%.0s' {1..100}
  printf '\n   \n\t \nlast\n  \x1a never read\nnor this\n'
} >"$tricky"
for p in linepair floor reusepeer fastpeer arenapeer; do
  read -r secs rss status cpu < <(run "$p" "$out/$p.txt" "$tricky") ||
    fail "runstat could not run $p"
  [ "$status" -eq 0 ] || fail "$p exited with status $status on $tricky"
  if [ "$p" != linepair ] && ! cmp -s <(mask "$out/linepair.txt") <(mask "$out/$p.txt"); then
    diff <(mask "$out/linepair.txt") <(mask "$out/$p.txt") | head -n 20 >&2 || true
    fail "linepair and $p disagree on $tricky; the reports are in $out"
  fi
done
echo "linepair, the floor and the three peers that read as it does agree on $tricky too"
rm -f "$out"/*.txt
echo

# Every program once per round; round r starts with program r mod 8.
programs=(linepair floor reusepeer fastpeer arenapeer peer awk cat)
declare -A times walls
for ((r = 0; r < rounds; r++)); do
  for ((j = 0; j < ${#programs[@]}; j++)); do
    p=${programs[(r + j) % ${#programs[@]}]}
    read -r secs rss status cpu < <(run "$p" "|") || fail "runstat could not run $p"
    [ "$status" -eq 0 ] || fail "$p exited with status $status in round $((r + 1))"
    times[$p]+="$cpu "
    walls[$p]+="$secs "
  done
done

# median, least and greatest of the numbers given, as "MEDIAN MIN MAX".
stats() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.6f %.6f %.6f\n", m, v[1], v[NR] }'
}
seconds() { awk -v s="$1" 'BEGIN { printf "%.3f", s }'; }
label() {
  case "$1" in
    linepair) echo "linepair" ;;
    peer) echo "plain peer (std::string, std::ifstream)" ;;
    fastpeer) echo "speed-minded peer (std::string, read, memchr)" ;;
    arenapeer) echo "arena peer (std::pmr, a buffer per pass)" ;;
    reusepeer) echo "reusing peer (std::string kept, assign and append)" ;;
    floor) echo "floor (no heap: mapped input, vector scan, one write a buffer)" ;;
    awk) echo "awk ($(basename "$awkpath"))" ;;
    cat) echo "cat" ;;
  esac
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
declare -A median
echo "## Time: CPU seconds (user and system) over $rounds round(s), output into a pipe"
echo
echo "| program | median CPU s | min s | max s | median wall s | linepair / program |"
echo "|---|---|---|---|---|---|"
# linepair comes first, so its median is known for every ratio.
for p in "${programs[@]}"; do
  # shellcheck disable=SC2086  # the times are separate words
  read -r med lo hi < <(stats ${times[$p]})
  # shellcheck disable=SC2086
  read -r wall _ _ < <(stats ${walls[$p]})
  median[$p]=$med
  echo "| $(label "$p") | $(seconds "$med") | $(seconds "$lo") | $(seconds "$hi") |" \
    "$(seconds "$wall") | $(ratio "${median[linepair]}" "$med") |"
done
echo
echo "cores: $(nproc); CPU: $(grep -m 1 'model name' /proc/cpuinfo | sed 's/.*: //')"
echo "input: $inputbytes bytes"
echo

# Peak resident set of linepair, the greatest of three runs on each input.
peakrss() {
  local best=0 secs rss status _
  for _ in 1 2 3; do
    read -r secs rss status _ < <("$runstat" /dev/null "$linepair" "$1") ||
      fail "runstat could not run linepair"
    [ "$status" -eq 0 ] || fail "linepair exited with status $status on $1"
    [ "$rss" -gt "$best" ] && best=$rss
  done
  echo "$best"
}
rsssmall=$(peakrss "$small")
rssfull=$(peakrss "$input")
rssdiff=$((rssfull - rsssmall))
echo "## Memory, peak resident set of linepair (greatest of 3 runs)"
echo
echo "| input | bytes | peak KiB |"
echo "|---|---|---|"
echo "| small | $(wc -c <"$small") | $rsssmall |"
echo "| full | $inputbytes | $rssfull |"
echo
echo "difference: $rssdiff KiB"
echo

# holds CONDITION TEXT: prints TEXT and whether the awk condition holds.
holds() {
  if awk -v lp="${median[linepair]}" -v floor="${median[floor]}" \
    -v reuse="${median[reusepeer]}" -v fast="${median[fastpeer]}" \
    -v arena="${median[arenapeer]}" -v plain="${median[peer]}" -v diff="$rssdiff" \
    "BEGIN { exit !($1) }"; then
    echo "- $2: holds"
  else
    echo "- $2: does not hold"
  fi
}
echo "## Targets"
echo
# The time targets are judged on the medians of at least 9 rounds; fewer are a smoke run.
[ "$rounds" -ge 9 ] || echo "(only $rounds round(s): the time targets need at least 9 to be judged)"
lp=$(seconds "${median[linepair]}")
bound() { seconds "$(awk -v f="$1" -v t="$2" 'BEGIN { print f * t }')"; }
# target NAME FACTOR CONDITION LABEL: linepair at most FACTOR times the median of NAME.
target() {
  holds "lp <= $2 * $3" \
    "linepair <= $2 x $4 ($lp s against $(bound "$2" "${median[$1]}") s)"
}
target floor 1.5 floor "the floor"
target reusepeer 0.7 reuse "the reusing peer"
target fastpeer 0.45 fast "the speed-minded peer"
target arenapeer 0.5 arena "the arena peer"
target peer 0.15 plain "the plain peer"
holds "diff <= 1024" "peak resident set difference <= 1 MiB ($rssdiff KiB)"
echo "- cat, no target: linepair / cat = $(ratio "${median[linepair]}" "${median[cat]}")"
