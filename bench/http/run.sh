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
ncpu=$(nproc)
srv_cpu=0
mock_cpu=1
load_cpus="2-$((ncpu - 1))"
((ncpu >= 4)) || load_cpus="$((ncpu - 1))"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 never opened" >&2; exit 1; }

start_nginx() {  # name cpu http-block
  local dir="$work/$1"
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<NGX
worker_processes 1;
worker_cpu_affinity auto;
error_log $dir/logs/error.log;
pid $dir/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $dir/body; proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/f; uwsgi_temp_path $dir/u; scgi_temp_path $dir/s;
  keepalive_requests 1000000;
  $3
}
NGX
  taskset -c "$2" nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
  pids+=($!)
}

# wrk output -> "rps p50_ms p99_ms"
measure() {  # connections url
  local threads=1
  (($1 > 1)) && threads=2
  taskset -c "$load_cpus" wrk -t"$threads" -c"$1" -d"${secs}s" --latency "$2" | awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) } /^Requests\/sec/ { rps = $2 }
    END { printf "%.0f %.3f %.3f\n", rps, p50, p99 }'
}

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
  for set in a b; do
    local -n runs=$set
    printf '%s\n' "${runs[@]}" | python3 -c '
import sys, statistics
cols = list(zip(*[map(float, l.split()) for l in sys.stdin if l.strip()]))
print("%.0f %.3f %.3f" % tuple(statistics.median(c) for c in cols))'
  done
}

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else 'n/a')" "$1" "$2"; }
row() { printf "%-34s %10s req/s  p50 %7s ms  p99 %7s ms\n" "$1" "$2" "$3" "$4"; }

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
read -r m_rps m_p50 m_p99 < <(measure 1 "http://127.0.0.1:$p_mock/v1/x")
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
