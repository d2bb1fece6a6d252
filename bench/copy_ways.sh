#!/usr/bin/env bash
# Times the ways of moving a member's bytes that copy_ways.cpp offers, with
# unbale, tar and cp -rT (the copy limit: the system copies each file
# itself), on workload W1 (8 members of 128 MiB), in rounds: each round runs
# every command once, in an order turned by one each round, and each time is
# divided by cp's time of the same round. Prints the median seconds and the
# median ratio of each command.
#
#   bench/copy_ways.sh [scratch-root] [rounds]   (defaults /dev/shm, 10)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
root=${1:-/dev/shm}
rounds=${2:-10}
build=$repo/build/bench
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAT_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target unbale baleup >/dev/null
g++ -std=c++20 -O2 -o "$build/make_tree" "$repo/bench/make_tree.cpp"
g++ -std=c++20 -O3 -o "$build/copy_ways" "$repo/bench/copy_ways.cpp"

scratch=$(mktemp -d "$root/dat-ways.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$build/make_tree" . w1 >&2
"$build/packer/baleup" GAME.DAT >/dev/null
tar -cf GAME.tar GAME/AB,CD
mkdir -p u t c read128 read1024 map kernel
ln GAME.DAT u/GAME.DAT
ln GAME.tar t/GAME.tar

names=(unbale tar cp read128 read1024 map kernel)
commands=(
  "cd u && $build/extractor/unbale GAME.DAT >/dev/null"
  "cd t && tar --overwrite -xf GAME.tar"
  "cp -rT GAME/AB,CD c"
  "$build/copy_ways read:128 GAME.DAT read128"
  "$build/copy_ways read:1024 GAME.DAT read1024"
  "$build/copy_ways map GAME.DAT map"
  "$build/copy_ways kernel GAME.DAT kernel"
)
n=${#names[@]}
for ((i = 0; i < n; ++i)); do sh -c "${commands[i]}"; done  # the caches settled, the files there
: >times.txt
for ((r = 0; r < rounds; ++r)); do
  for ((k = 0; k < n; ++k)); do
    i=$(((k + r) % n))
    start=$(date +%s.%N)
    sh -c "${commands[i]}"
    end=$(date +%s.%N)
    echo "$r ${names[i]} $(echo "$end - $start" | bc)" >>times.txt
  done
done
median() { sort -g | awk '{ a[NR] = $1 } END { print NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
echo "$(df -T . | awk 'NR == 2 { print $2 }'), $rounds rounds, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-9s %8s %8s\n' way seconds /cp
for name in "${names[@]}"; do
  s=$(awk -v w="$name" '$2 == w { print $3 }' times.txt | median)
  ratio=$(awk -v w="$name" '$2 == "cp" { cp[$1] = $3 } $2 == w { t[$1] = $3 } END { for (r in t) print t[r] / cp[r] }' times.txt | median)
  printf '%-9s %8.3f %8.2f\n' "$name" "$s" "$ratio"
done
