# Shared pieces of the load-comparison scripts: cores, clean-up, free ports, pinned nginx, wrk.
# Sourced by bench/*/run.sh after they set `secs`.

ncpu=$(nproc)
# BENCH_SRV_CPU / BENCH_MOCK_CPU move the proxies and the mock to other cores (a script may set
# its own defaults first); wrk gets the cores left.
srv_cpu=${BENCH_SRV_CPU:-0}
mock_cpu=${BENCH_MOCK_CPU:-1}
load_cpus=$(python3 -c '
import sys
def cpus(spec):
    out = set()
    for part in spec.split(","):
        a, _, b = part.partition("-")
        out.update(range(int(a), int(b or a) + 1))
    return out
n, taken = int(sys.argv[1]), cpus(sys.argv[2]) | cpus(sys.argv[3])
left = [c for c in range(n) if c not in taken]
print(",".join(map(str, left or [n - 1])))' "$ncpu" "$srv_cpu" "$mock_cpu")
# BENCH_LOAD_CPUS=2 keeps wrk off cores that other work is using.
load_cpus="${BENCH_LOAD_CPUS:-$load_cpus}"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 400); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 never opened" >&2; exit 1; }

start_nginx() {  # name cpu http-block
  local dir="$work/$1"
  mkdir -p "$dir/logs"
  cat >"$dir/nginx.conf" <<NGX
worker_processes 1;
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

# wrk output -> "rps p50_ms p99_ms requests"; extra wrk arguments after the URL.
measure() {  # connections url [wrk args...]
  local threads=1 conns=$1 url=$2
  shift 2
  ((conns > 1)) && threads=2
  taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$@" "$url" | awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) } /^Requests\/sec/ { rps = $2 }
    / requests in / { n = $1 }
    END { printf "%.0f %.3f %.3f %d\n", rps, p50, p99, n }'
}

# Lines of "rps p50 p99 ..." on standard input -> the median of each of the first three columns.
median() { python3 -c '
import sys, statistics
cols = list(zip(*[map(float, l.split()) for l in sys.stdin if l.strip()]))
print("%.0f %.3f %.3f" % tuple(statistics.median(c) for c in cols[:3]))'; }

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else 'n/a')" "$1" "$2"; }
row() { printf "%-34s %10s req/s  p50 %7s ms  p99 %7s ms\n" "$1" "$2" "$3" "$4"; }
