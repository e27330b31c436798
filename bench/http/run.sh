#!/usr/bin/env bash
# Load comparison of the HTTP toolkit against nginx on the same cores, with wrk.
#
#   bench/http/run.sh [build-dir] [seconds] [rounds]
#
# 1. A fixed 200 JSON answer: our route (one I/O thread) against nginx `return 200` (one worker),
#    both pinned to the same core, at 1 and 32 connections.
# 2. Pass-through: our route forwarding with the pooled client to an nginx mock, against nginx
#    proxy_pass (keep-alive upstream) to the same mock; the added p50 latency is each proxy's
#    p50 minus the mock's own p50 at one connection.
# Each pair is measured `rounds` times (3 by default), alternating nginx and ours, and the medians
# are printed, since a shared machine's speed drifts between runs. Prints requests/s, p50 and p99
# and the ratios. Everything listens on 127.0.0.1.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$here/build/http-bench}"
secs="${2:-8}"
rounds="${3:-3}"
server_bin="$build/bench/http/qb_http_bench_server"
[[ -x "$server_bin" ]] || {
  echo "build first: cmake --preset bench -B $build && cmake --build $build --target qb_http_bench_server" >&2
  exit 1
}
source "$here/bench/lib.sh"

body='{"ok":true,"service":"bench"}'
p_nginx=$(free_port); p_ours=$(free_port); p_mock=$(free_port); p_nproxy=$(free_port); p_oproxy=$(free_port)

start_nginx fixed "$srv_cpu" "server { listen 127.0.0.1:$p_nginx; location / { default_type application/json; return 200 '$body'; } }"
start_nginx mock "$mock_cpu" "server { listen 127.0.0.1:$p_mock; location / { default_type application/json; return 200 '$body'; } }"
start_nginx proxy "$srv_cpu" "upstream mock { server 127.0.0.1:$p_mock; keepalive 64; }
  server { listen 127.0.0.1:$p_nproxy; location / { proxy_pass http://mock; proxy_http_version 1.1; proxy_set_header Connection \"\"; } }"
taskset -c "$srv_cpu" "$server_bin" "$p_ours" 1 &
pids+=($!)
taskset -c "$srv_cpu" "$server_bin" "$p_oproxy" 1 "$p_mock" &
pids+=($!)
for p in $p_nginx $p_ours $p_mock $p_nproxy $p_oproxy; do wait_port "$p"; done

# Alternates measure on the two URLs `rounds` times; prints "rps p50 p99" medians of each, one
# line per URL.
measure_pair() {  # connections url-a url-b
  local a=() b=()
  for _ in $(seq "$rounds"); do
    a+=("$(measure "$1" "$2")")
    b+=("$(measure "$1" "$3")")
  done
  printf '%s\n' "${a[@]}" | median
  printf '%s\n' "${b[@]}" | median
}

echo "cores: server/nginx on CPU $srv_cpu, mock on CPU $mock_cpu, wrk on CPUs $load_cpus; ${secs}s per run, medians of $rounds rounds"
echo
echo "== fixed 200 JSON =="
for c in 1 32; do
  { read -r n_rps n_p50 n_p99; read -r o_rps o_p50 o_p99; } < <(
    measure_pair "$c" "http://127.0.0.1:$p_nginx/json" "http://127.0.0.1:$p_ours/json")
  row "nginx return 200, c=$c" "$n_rps" "$n_p50" "$n_p99"
  row "quillbeck route, c=$c" "$o_rps" "$o_p50" "$o_p99"
  echo "  ratio req/s (ours / nginx, target >= 0.80): $(ratio "$o_rps" "$n_rps")"
done

echo
echo "== pass-through to an nginx mock =="
read -r m_rps m_p50 m_p99 _ < <(measure 1 "http://127.0.0.1:$p_mock/v1/x")
row "mock direct, c=1" "$m_rps" "$m_p50" "$m_p99"
for c in 1 32; do
  { read -r n_rps n_p50 n_p99; read -r o_rps o_p50 o_p99; } < <(
    measure_pair "$c" "http://127.0.0.1:$p_nproxy/v1/x" "http://127.0.0.1:$p_oproxy/v1/x")
  row "nginx proxy_pass, c=$c" "$n_rps" "$n_p50" "$n_p99"
  row "quillbeck pass-through, c=$c" "$o_rps" "$o_p50" "$o_p99"
  echo "  ratio req/s (ours / nginx, target >= 0.80): $(ratio "$o_rps" "$n_rps")"
  if ((c == 1)); then
    n_add=$(python3 -c "print(f'{max($n_p50 - $m_p50, 0.001):.3f}')")
    o_add=$(python3 -c "print(f'{max($o_p50 - $m_p50, 0.0):.3f}')")
    echo "  added p50: nginx $n_add ms, ours $o_add ms; ratio (target <= 1.50): $(ratio "$o_add" "$n_add")"
  fi
done
