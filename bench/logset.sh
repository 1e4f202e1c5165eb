#!/usr/bin/env bash
# The set benchmark: the distinct lines of a log, read from a std::ifstream into a std::set, with
# gcstring (getline and >>) against std::string (std::getline), on one generated log.
#
#   bench/logset.sh [--tiny] [--lines N] [--rounds N] [--build-dir DIR]
#
#   --lines N        the log's lines (default 600000, about 18 MB)
#   --rounds N       timed runs of each program (default 9)
#   --build-dir DIR  a LINEPAIR_BENCH build (default build/bench), as `make bench` makes
#   --tiny           a log of 20000 lines and one round, for CI; a later --lines or --rounds wins
#
# First the check: each of the three runs once and their reports (the lines read, the set's size
# and the sum of its texts) must be equal; the script fails when they are not, or when a program
# exits with a status other than 0. Then each runs once per round, in an order that rotates from
# round to round, timed by runstat (CPU time, user and system, of the program alone), and the
# table gives each program's median CPU time and its ratio to the std::string program's. The
# target, each gcstring program at most 1.5 times the std::string one, is printed as holding or
# not; it never makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

lines=600000
rounds=9
build=build/bench
usage() {
  echo "usage: bench/logset.sh [--tiny] [--lines N] [--rounds N] [--build-dir DIR]" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --tiny) lines=20000 rounds=1 ;;
    --lines) [ $# -ge 2 ] || usage; lines=$2; shift ;;
    --rounds) [ $# -ge 2 ] || usage; rounds=$2; shift ;;
    --build-dir) [ $# -ge 2 ] || usage; build=$2; shift ;;
    *) usage ;;
  esac
  shift
done
if ! [[ $lines =~ ^[0-9]+$ ]] || [ "$lines" -lt 1 ]; then
  echo "--lines must be a number of at least 1" >&2
  exit 2
fi
if ! [[ $rounds =~ ^[0-9]+$ ]] || [ "$rounds" -lt 1 ]; then
  echo "--rounds must be a number of at least 1" >&2
  exit 2
fi

logset=$build/bench/logset
peer=$build/bench/stdstring_logset
genlog=$build/bench/genlog
runstat=$build/bench/runstat
for tool in "$logset" "$peer" "$genlog" "$runstat"; do
  [ -x "$tool" ] || { echo "missing $tool: build with make bench first" >&2; exit 2; }
done

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The log of a count is generated once and kept, and made again when the generator is newer.
data=$build/bench/data
mkdir -p "$data"
input=$data/log-$lines.txt
if [ ! -f "$input" ] || [ "$genlog" -nt "$input" ]; then
  "$genlog" "$input.tmp" "$lines"
  mv "$input.tmp" "$input"
fi

# run NAME OUTPUT: runs one of the three programs on the log; prints SECONDS MAXRSS STATUS CPU.
run() {
  case "$1" in
    getline) "$runstat" "$2" "$logset" getline "$input" ;;
    extract) "$runstat" "$2" "$logset" extract "$input" ;;
    peer) "$runstat" "$2" "$peer" "$input" ;;
  esac
}
label() {
  case "$1" in
    getline) echo "gcstring, getline" ;;
    extract) echo "gcstring, >>" ;;
    peer) echo "std::string, std::getline" ;;
  esac
}

echo "# set benchmark"
echo
echo "input: $input, $(wc -c <"$input") bytes, $(wc -l <"$input") lines"
echo

echo "## Correctness"
out=$build/bench/out
mkdir -p "$out"
programs=(getline extract peer)
for p in "${programs[@]}"; do
  read -r secs _ status _ < <(run "$p" "$out/logset-$p.txt") || fail "runstat could not run $p"
  [ "$status" -eq 0 ] || fail "$p exited with status $status"
  echo "$(label "$p"): exit 0 in $secs s"
done
for p in getline extract; do
  if ! cmp -s "$out/logset-peer.txt" "$out/logset-$p.txt"; then
    diff "$out/logset-peer.txt" "$out/logset-$p.txt" >&2 || true
    fail "the reports of $(label peer) and $(label "$p") differ; they are in $out"
  fi
done
echo "the three reports are equal: $(paste -sd ' ' "$out/logset-peer.txt")"
rm -f "$out"/logset-*.txt
echo

declare -A times
for ((r = 0; r < rounds; r++)); do
  for ((j = 0; j < ${#programs[@]}; j++)); do
    p=${programs[(r + j) % ${#programs[@]}]}
    read -r _ _ status cpu < <(run "$p" /dev/null) || fail "runstat could not run $p"
    [ "$status" -eq 0 ] || fail "$p exited with status $status in round $((r + 1))"
    times[$p]+="$cpu "
  done
done

# median, least and greatest of the numbers given, as "MEDIAN MIN MAX".
stats() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.6f %.6f %.6f\n", m, v[1], v[NR] }'
}
seconds() { awk -v s="$1" 'BEGIN { printf "%.3f", s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
declare -A median
echo "## Time: CPU seconds (user and system) over $rounds round(s)"
echo
echo "| program | median CPU s | min s | max s | program / std::string |"
echo "|---|---|---|---|---|"
# The std::string program's median first, so that it is known for every ratio.
# shellcheck disable=SC2086  # the times are separate words
read -r med _ _ < <(stats ${times[peer]})
median[peer]=$med
for p in "${programs[@]}"; do
  # shellcheck disable=SC2086
  read -r med lo hi < <(stats ${times[$p]})
  median[$p]=$med
  echo "| $(label "$p") | $(seconds "$med") | $(seconds "$lo") | $(seconds "$hi") |" \
    "$(ratio "$med" "${median[peer]}") |"
done
echo
echo "cores: $(nproc); CPU: $(grep -m 1 'model name' /proc/cpuinfo | sed 's/.*: //')"
echo

echo "## Targets"
echo
[ "$rounds" -ge 5 ] || echo "(only $rounds round(s): the target needs at least 5 to be judged)"
for p in getline extract; do
  bound=$(awk -v b="${median[peer]}" 'BEGIN { print 1.5 * b }')
  if awk -v a="${median[$p]}" -v b="$bound" 'BEGIN { exit !(a <= b) }'; then verdict=holds; else
    verdict="does not hold"
  fi
  echo "- $(label "$p") <= 1.5 x $(label peer) ($(seconds "${median[$p]}") s against" \
    "$(seconds "$bound") s): $verdict"
done
