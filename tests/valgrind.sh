#!/usr/bin/env bash
# valgrind.sh - the linepair program under valgrind memcheck, on the sample and on fixtures made
# here: an empty file, CR LF line ends, every byte value, a few MB of long lines, and a missing
# file.
#
#   tests/valgrind.sh PATH/TO/linepair
#
# Each run must end with the program's own status for its input, never memcheck's 99 (a memory
# error, or a block definitely lost), and must write the pairs the same program writes without
# valgrind. One line per fixture; the script fails when any fixture does.
set -euo pipefail

exe=$(realpath "${1:?usage: tests/valgrind.sh PATH/TO/linepair}")
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# ---------------------------------------------------------------------------------------------
# Fixtures.

cp "$root/examples/sample.txt" "$work/sample.txt"
: >"$work/empty.txt"
printf 'alpha\r\nbeta\r\n\r\n  gamma  \r\ndelta\r\nepsilon' >"$work/crlf.txt"

# Every byte value but 0x1A sixteen times, each copy in an order of its own (i * m + c mod 256 is
# a permutation for odd m), then the 0x1A that ends a text file's input and a tail that must
# never be read.
escapes=''
for copy in {0..15}; do
  for i in {0..255}; do
    b=$(((i * (4 * copy + 5) + 37 * copy + 11) % 256))
    [ "$b" -eq 26 ] && continue
    printf -v octal '\\%03o' "$b"
    escapes+=$octal
  done
done
printf "${escapes}\\032never read\\n" >"$work/binary.bin"

# Lines from 1 to 20000 letters, some split at 254 characters, with blank lines and leading
# blanks between, repeated to 4 MiB or so.
alphabet=abcdefghijklmnopqrstuvwxyz
long=$(printf "$alphabet%.0s" {1..800})
block=''
for n in 1 7 60 253 254 255 300 509 1000 4000 20000; do
  block+="${long:n%26:n}"$'\n'
done
block+=$'\n  \tindented\n'
for _ in {1..150}; do printf '%s' "$block"; done >"$work/long.txt"

# ---------------------------------------------------------------------------------------------
# Runs.

# The report without its counts and seconds: what must not change under valgrind. A report that
# ended at the open keeps everything after the first count.
pairs() {
  if [ "$2" -eq 0 ]; then tail -n +2 "$1" | head -n -2; else tail -n +2 "$1"; fi
}

failed=0
while read -r name input want; do
  native=0
  (cd "$work" && "$exe" "$input" >"$work/$name.native" 2>/dev/null) || native=$?
  start=$EPOCHREALTIME
  status=0
  (cd "$work" && valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
    --log-file="$work/$name.memcheck" "$exe" "$input" >"$work/$name.out" 2>"$work/$name.err") ||
    status=$?
  seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$work/$name.memcheck")
  lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$work/$name.memcheck")
  size=$(stat -c %s "$work/$input" 2>/dev/null || echo -)
  verdict=ok
  if [ "$status" -ne "$want" ] || [ "$native" -ne "$want" ]; then
    verdict="FAILED: status $status under valgrind and $native without, $want wanted"
  elif [ "${errors:-x}" != 0 ]; then
    verdict="FAILED: memcheck errors"
  elif ! cmp -s <(pairs "$work/$name.out" "$want") <(pairs "$work/$name.native" "$want"); then
    verdict="FAILED: the report differs from the run without valgrind"
  elif [ "$want" -eq 0 ] && [ -s "$work/$name.err" ]; then
    verdict="FAILED: standard error not empty"
  fi
  printf 'valgrind %-8s %9s bytes  status %3d  errors %s  definitely lost %s bytes  %6ss  %s\n' \
    "$name" "$size" "$status" "${errors:-?}" "${lost:-?}" "$seconds" "$verdict"
  if [ "$verdict" != ok ]; then
    failed=1
    cat "$work/$name.memcheck" "$work/$name.err"
  fi
done <<'EOF'
sample  sample.txt   0
empty   empty.txt    0
crlf    crlf.txt     0
binary  binary.bin   0
long    long.txt     0
missing missing.txt  254
EOF
exit "$failed"
