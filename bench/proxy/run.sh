#!/usr/bin/env bash
# The daemon's proxy against nginx proxy_pass, side by side in one run, with wrk.
#
#   bench/proxy/run.sh [daemon-binary] [seconds] [rounds] [caps] [stream] [soak-requests]
#
# Both forward POST /v1/chat/completions to the same nginx mock (a 200 JSON answer with usage, or
# with `stream` = 1 a streamed request answered with server-sent events ending in a usage chunk),
# nginx with one worker and a keep-alive upstream, the daemon with one cap (or `caps` caps), one
# rate-limit rule and its audit writer on; both pinned to the same two cores (CPUs 0 and 1; the
# daemon runs a worker on each, nginx keeps its one worker), the mock to CPU 2, wrk to the rest.
# BENCH_SRV_CPU=0 pins both to one core instead. At 1 and 32 connections each pair is measured
# `rounds` times, alternating, and the medians are printed with the ratios against the targets.
# With `soak-requests`, the daemon alone is then driven at 32 connections until that many
# requests went through it. Afterwards the audit rows are counted against the requests wrk
# reported, and the daemon's resident memory is printed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
daemon="${1:-$here/build/bench/src/daemon/quillbeck-daemon}"
secs="${2:-8}"
rounds="${3:-3}"
ncaps="${4:-1}"
stream="${5:-0}"
soak="${6:-0}"
[[ -x "$daemon" ]] || {
  echo "build first: cmake --preset bench && cmake --build --preset bench --target quillbeck-daemon" >&2
  exit 1
}
BENCH_SRV_CPU=${BENCH_SRV_CPU:-0,1}
BENCH_MOCK_CPU=${BENCH_MOCK_CPU:-2}
source "$here/bench/lib.sh"
source "$here/bench/proxy/setup.sh"
start_nginx proxy "$srv_cpu" "upstream mock { server 127.0.0.1:$p_mock; keepalive 64; }
  server { listen 127.0.0.1:$p_nproxy; location / { proxy_pass http://mock; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
start_daemon
for p in $p_mock $p_nproxy $p_daemon; do wait_port "$p"; done

# The targets: streamed answers at 0.8 x nginx's rate with at most 1.5 x its added latency;
# whole answers at 0.8 x (one connection) and 0.7 x (32), the shape of the one-core setup.
if ((stream)); then
  target_c1=0.80 target_c32=0.80 target_p50=1.50
else
  target_c1=0.80 target_c32=0.70 target_p50=2.00
fi

total_requests=0
echo "cores: proxies on CPUs $srv_cpu, mock on CPU $mock_cpu, wrk on CPUs $load_cpus; ${secs}s per run, medians of $rounds rounds; $ncaps cap(s), 1 rate-limit rule; $( ((stream)) && echo streamed || echo whole) answers"
read -r m_rps m_p50 m_p99 _ < <(measure 1 "http://127.0.0.1:$p_mock/v1/chat/completions" -s "$work/post.lua")
row "mock direct, c=1" "$m_rps" "$m_p50" "$m_p99"
for c in 1 32; do
  ngx=() ours=()
  for _ in $(seq "$rounds"); do
    ngx+=("$(measure "$c" "http://127.0.0.1:$p_nproxy/v1/chat/completions" -s "$work/post.lua")")
    r=$(measure "$c" "http://127.0.0.1:$p_daemon/v1/chat/completions" -s "$work/post.lua")
    ours+=("$r")
    total_requests=$((total_requests + $(echo "$r" | awk '{print $4}')))
  done
  read -r n_rps n_p50 n_p99 < <(printf '%s\n' "${ngx[@]}" | median)
  read -r o_rps o_p50 o_p99 < <(printf '%s\n' "${ours[@]}" | median)
  row "nginx proxy_pass, c=$c" "$n_rps" "$n_p50" "$n_p99"
  row "quillbeck proxy, c=$c" "$o_rps" "$o_p50" "$o_p99"
  target=$target_c1
  ((c == 1)) || target=$target_c32
  echo "  ratio req/s (ours / nginx, target >= $target): $(ratio "$o_rps" "$n_rps")"
  # Each round's pair, so the spread a shared machine adds is there to see.
  pairs=()
  for i in "${!ngx[@]}"; do pairs+=("$(echo "${ours[$i]} ${ngx[$i]}" | awk '{printf "%d/%d", $1, $5}')"); done
  echo "  rounds (ours/nginx req/s): ${pairs[*]}"
  if ((c == 1)); then
    n_add=$(python3 -c "print(f'{max($n_p50 - $m_p50, 0.001):.3f}')")
    o_add=$(python3 -c "print(f'{max($o_p50 - $m_p50, 0.0):.3f}')")
    echo "  added p50: nginx $n_add ms, ours $o_add ms; ratio (target <= $target_p50): $(ratio "$o_add" "$n_add")"
  fi
done

if ((soak > 0)); then
  rss_before=$(awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status")
  while ((total_requests < soak)); do
    r=$(measure 32 "http://127.0.0.1:$p_daemon/v1/chat/completions" -s "$work/post.lua")
    total_requests=$((total_requests + $(echo "$r" | awk '{print $4}')))
  done
  echo "soak: resident memory $((rss_before / 1024)) MiB before, after $total_requests requests:" \
    "$(($(awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status") / 1024)) MiB"
fi

# Every request leaves a row once the writer has drained: stop the daemon in order, then count.
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status")
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
rows=$(sqlite3 "$data/quillbeck.db" 'SELECT COUNT(*) FROM spend_events;')
echo "requests through the daemon: $total_requests, audit rows: $rows"
echo "daemon resident memory at the end: $((rss_kb / 1024)) MiB (target <= 64 MiB after 1 M requests)"
