#!/usr/bin/env bash
# Times baleup and unbale against GNU tar in pairs run side by side, on three
# generated workloads, and checks that what baleup packs unbale unpacks to the
# same tree.
#
#   bench/run.sh [scratch-root]        (default /dev/shm, a tmpfs)
#
# Environment: BENCH_PAIRS (timed pairs per program and workload, default 10),
# BENCH_WORKLOADS (default "w1 w2 w3"; "tiny" alone for a quick check), BALEUP
# and UNBALE (other builds of the two programs to time; by default a Release
# build made here in build/bench).
#
# Each pair runs the program and tar once each, back to back, the program
# first in odd pairs and tar first in even ones, so that drift on a busy
# machine touches both alike. A pair's ratio is program time / tar time; the
# table gives the medians over the pairs of the seconds, of the CPU time (user
# and system) and of the ratios, and the last line the median wall-clock
# ratios alone. The rows "onceread" time baleup against the one-read limit
# instead of tar: cat reading every member once into one file; the rows
# "copylimit" time unbale against the copy limit: cp -rT writing the same
# files over the same tree.
#
#   ratio unbale/tar W1=0.80 W2=0.70 W3=0.80; unbale/copy limit W1=1.10 ...; baleup/tar W1=0.95 ...
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-/dev/shm}
pairs=${BENCH_PAIRS:-10}
workloads=${BENCH_WORKLOADS:-"w1 w2 w3"}

# Public tools only: hyperfine for the timings, GNU time for peak memory.
packages=(hyperfine time tar coreutils cmake ninja-build g++)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi

build=$repo/build/bench
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target unbale baleup >/dev/null
g++ -std=c++20 -O2 -o "$build/make_tree" "$repo/bench/make_tree.cpp"
BALEUP=$(realpath "${BALEUP:-$build/packer/baleup}")
UNBALE=$(realpath "${UNBALE:-$build/extractor/unbale}")

scratch=$(mktemp -d "$root/dat-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
results=$scratch/results.txt
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# Peak resident set size of one run of the command line $1, in KiB; the shell
# execs it, so the figure is the command's own.
peak() { /usr/bin/time -f %M sh -c "exec $1" 2>&1 >/dev/null | tail -n 1; }

# Median of the numbers on standard input.
median() { sort -g | awk '{ a[NR] = $1 } END { print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

# One pair: hyperfine runs both commands once, in the order given; prints
# wall seconds and CPU seconds of the program, then of tar.
pair() {
  local first=$1 c1=$2 c2=$3 csv=$scratch/pair.csv
  hyperfine -N --runs 1 --export-csv "$csv" --style none -n a "$c1" -n b "$c2" >"$scratch/pair.log" 2>&1 ||
    { cat "$scratch/pair.log"; exit 1; }
  # CSV: command,mean,stddev,median,user,system,min,max
  awk -F, -v first="$first" '
    $1 == "a" || $1 == "b" { wall[$1] = $2; cpu[$1] = $5 + $6 }
    END {
      p = first == "program" ? "a" : "b"; t = p == "a" ? "b" : "a"
      print wall[p], cpu[p], wall[t], cpu[t]
    }' "$csv"
}

# `pairs` pairs of the program $3 and tar $4 in the current directory, after
# one run of each to settle the caches; appends one result line: label,
# program name, the medians of program s, tar s, program CPU s, tar CPU s,
# wall ratio and CPU ratio, and the peaks of both.
compare() {
  local label=$1 name=$2 program=$3 tar=$4
  local rows=$scratch/$label.rows
  : >"$rows"
  sh -c "exec $program" >/dev/null 2>&1
  sh -c "exec $tar" >/dev/null 2>&1
  for ((i = 1; i <= pairs; i++)); do
    if ((i % 2)); then
      pair program "$program" "$tar" >>"$rows"
    else
      pair tar "$tar" "$program" >>"$rows"
    fi
  done
  local m
  m=$(for col in 1 3 2 4; do awk -v c=$col '{ print $c }' "$rows" | median; done | tr '\n' ' ')
  m="$m $(awk '{ print $1 / $3 }' "$rows" | median) $(awk '$4 > 0 { print $2 / $4 }' "$rows" | median)"
  echo "$label $name $m $(peak "$program") $(peak "$tar")" >>"$results"
}

fail() {
  echo "CHECK FAILED: $*" >&2
  exit 1
}

# The archive baleup made must unpack to the tree it was made from.
check_round_trip() {
  local dir=$1 members=$2 bytes=$3
  local want=$((12 + 19 * (members + 1) + bytes))
  [ "$(stat -c %s "$dir/GAME.DAT")" = "$want" ] || fail "GAME.DAT is not $want bytes"
  mkdir "$dir/check"
  ln "$dir/GAME.DAT" "$dir/check/GAME.DAT"
  local out
  out=$(cd "$dir/check" && "$UNBALE" GAME.DAT)
  [ "$(printf '%s\n' "$out" | wc -l)" = 3 ] || fail "unbale printed more than its banner: $out"
  diff -r "$dir/GAME" "$dir/check/GAME" >/dev/null || fail "unpacked tree differs from the packed one"
  rm -rf "$dir/check"
}

for w in tiny $workloads; do
  [ "$w" = tiny ] && [ -s "$results" ] && continue  # "tiny" asked for as well
  dir=$scratch/$w
  summary=$("$build/make_tree" "$dir" "$w")
  members=$(echo "$summary" | awk '{ print $2 }')
  bytes=$(echo "$summary" | awk '{ print $4 }')
  echo "$summary" >&2
  cd "$dir"

  # Packing: baleup against tar of the part directory.
  (cd "$dir" && "$BALEUP" GAME.DAT >/dev/null)
  check_round_trip "$dir" "$members" "$bytes"
  if [ "$w" = tiny ]; then
    echo "tiny-pack baleup - - - - - - $(peak "$BALEUP GAME.DAT") -" >>"$results"
  else
    compare "$w-pack" baleup "$BALEUP GAME.DAT" "tar -cf pack.tar GAME/AB,CD"
    check_round_trip "$dir" "$members" "$bytes"
    # The one-read limit: every member read once and written once into one
    # file, by cat; its row's "tar" columns are cat's.
    compare "$w-onceread" baleup "$BALEUP GAME.DAT" "sh -c 'cat GAME/AB,CD/* >once.out'"
    rm -f once.out
  fi

  # Unpacking over an existing tree: unbale against tar overwriting in place.
  # Both write the same tree in u/.
  mkdir u
  ln GAME.DAT u/GAME.DAT
  cd u
  if [ "$w" = tiny ]; then
    "$UNBALE" GAME.DAT >/dev/null
    echo "tiny-unpack unbale - - - - - - $(peak "$UNBALE GAME.DAT") -" >>"$results"
  else
    ln ../pack.tar GAME.tar
    compare "$w-unpack" unbale "$UNBALE GAME.DAT" "tar --overwrite -xf GAME.tar"
    # The copy limit: cp writing the same files over the same tree, each
    # copied inside the kernel; its row's "tar" columns are cp's.
    compare "$w-copylimit" unbale "$UNBALE GAME.DAT" "cp -rT ../GAME/AB,CD GAME/AB,CD"
  fi
  diff -r "$dir/GAME" "$dir/u/GAME" >/dev/null || fail "$w: the tree in u/ differs after the unpack runs"
  cd /
  rm -rf "$dir"
done

echo
echo "DAT benchmark, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "scratch $root ($(stat -f -c %T "$root")); $pairs pairs per row (hyperfine $(hyperfine --version | cut -d' ' -f2)); medians over the pairs; load average $load_start at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo
printf '| %-12s | %-7s | %9s | %9s | %9s | %9s | %7s | %7s | %s |\n' workload program "program s" "tar s" "CPU s" \
  "tar CPU s" "/ tar" "CPU/tar" "peak KiB: program, tar"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' -------------- --------- ----------- ----------- ----------- ----------- --------- \
  --------- ------------------------
while read -r label name w1 w2 c1 c2 r rc p1 p2; do
  if [ "$w1" = - ]; then
    printf '| %-12s | %-7s | %9s | %9s | %9s | %9s | %7s | %7s | %s |\n' "$label" "$name" - - - - - - "$p1"
  else
    awk -v l="$label" -v n="$name" -v a="$w1" -v b="$w2" -v c="$c1" -v d="$c2" -v x="$r" -v y="$rc" -v p="$p1, $p2" 'BEGIN {
      printf "| %-12s | %-7s | %9.3f | %9.3f | %9.3f | %9.3f | %6.2fx | %6.2fx | %s |\n", l, n, a, b, c, d, x, y, p }'
  fi
done <"$results"
echo
ratios() {
  local kind=$1 line="" w r
  for w in $workloads; do
    r=$(awk -v l="$w-$kind" '$1 == l && $7 != "-" { printf "%.2f", $7 }' "$results")
    line="$line $(echo "$w" | tr a-z A-Z)=${r:--}"
  done
  echo "${line# }"
}
echo "ratio unbale/tar $(ratios unpack); unbale/copy limit $(ratios copylimit); baleup/tar $(ratios pack); baleup/one read $(ratios onceread)"
