#!/usr/bin/env bash
# Builds the `fuzz` preset and runs fuzz targets, each on a fresh copy of its seed corpus, for at
# most SECONDS seconds or 10,000,000 executions, whichever comes first.
#
#   tests/fuzz/run.sh [SECONDS] [TARGET...]     (default: 60 seconds, every target)
#
# TARGET is a name such as `sse` or `fuzz_sse`. FUZZ_JOBS=2 runs two targets at a time (the
# default is one); FUZZ_BUILD=0 runs the targets as last built. Prints one line per target: executions, seconds, and the crash, leak, timeout
# or out-of-memory inputs found (their paths). Work files and logs go to build/fuzz/runs/<target>/.
# Exits 1 when any target found something.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"

seconds=60
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
jobs="${FUZZ_JOBS:-1}"

targets=()
if [[ $# -gt 0 ]]; then
  for t in "$@"; do
    t="${t#fuzz_}"
    if [[ ! -f "tests/fuzz/fuzz_$t.cpp" ]]; then
      echo "run.sh: no target $t (tests/fuzz/fuzz_$t.cpp)" >&2
      exit 2
    fi
    targets+=("$t")
  done
else
  for f in tests/fuzz/fuzz_*.cpp; do
    t="$(basename "$f" .cpp)"
    targets+=("${t#fuzz_}")
  done
fi

if [[ "${FUZZ_BUILD:-1}" != 0 ]]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j2 --target "${targets[@]/#/fuzz_}"
fi

runs="$root/build/fuzz/runs"
mkdir -p "$runs"

# Runs one target and writes its summary line to $runs/<target>/summary.
run_one() {
  local t="$1" dir="$runs/$1"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [[ -d "tests/fuzz/corpus/$t" ]]; then cp -r "tests/fuzz/corpus/$t/." "$dir/corpus/"; fi
  local bin="$root/build/fuzz/tests/fuzz/fuzz_$t"
  local start end status=0
  start=$(date +%s)
  "$bin" -runs=10000000 -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" >"$dir/log" 2>&1 ||
    status=$?
  end=$(date +%s)
  local execs
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' |
    tail -1 || true)
  [[ -n "$execs" ]] || execs=$(grep -o '^#[0-9]*' "$dir/log" | tail -1 | tr -d '#' || true)
  local found=()
  local a
  for a in "$dir"/artifacts/*; do [[ -e "$a" ]] && found+=("$a"); done
  local line
  line=$(printf 'fuzz_%-20s %10s executions  %5s s  ' "$t" "${execs:-?}" "$((end - start))")
  if ((${#found[@]})); then
    line+="${#found[@]} found: ${found[*]}"
  elif ((status != 0)); then
    line+="failed with status $status, no artifact (see $dir/log)"
  else
    line+="0 crashes"
  fi
  echo "$line" >"$dir/summary"
}

for t in "${targets[@]}"; do
  run_one "$t" &

  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
done
wait || true

bad=0
for t in "${targets[@]}"; do
  if [[ ! -f "$runs/$t/summary" ]]; then
    echo "fuzz_$t: no result (its work directory was removed while it ran?)"
    bad=1
    continue
  fi
  cat "$runs/$t/summary"
  grep -q ' 0 crashes$' "$runs/$t/summary" || bad=1
done
exit "$bad"
