#!/bin/sh
# The same benchmark against two builds, interleaved: before, after, before,
# after, ... so that a drift of the machine's load falls on both alike.
#   sh bench/before-after.sh OLD_LIB NEW_LIB ROUNDS OUTDIR script.R [args ...]
# Each run's output goes to OUTDIR/<script>-<lib label>-<round>.txt; compare
# the medians each script prints, across the rounds.
set -eu
old=$1; new=$2; rounds=$3; out=$4; script=$5
shift 5
mkdir -p "$out"
name=$(basename "$script" .R)
i=1
while [ "$i" -le "$rounds" ]; do
  for pair in "before:$old" "after:$new"; do
    label=${pair%%:*}
    lib=${pair#*:}
    VELKAN_LIB=$lib Rscript "$script" "$@" > "$out/$name-$label-$i.txt" 2>&1
  done
  i=$((i + 1))
done
echo "outputs in $out"
