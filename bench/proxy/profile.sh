#!/usr/bin/env bash
# Instructions per request of the daemon's proxy, counted by callgrind.
#
#   bench/proxy/profile.sh [daemon-binary] [requests] [stream] [out-file]
#
# The setup of run.sh (the nginx mock, one cap, one rate-limit rule, the audit writer on), with
# the daemon run under callgrind. After 200 warm-up requests, counting is switched on, a client
# sends `requests` requests (default 2000) one after the other on one connection, and counting is switched off once the
# audit writer has had a second to store their rows. Prints the instructions per request and the
# functions with the most inclusive instructions; the profile is kept in `out-file` (default
# callgrind.out.proxy in the current directory) for callgrind_annotate.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
daemon="${1:-$here/build/bench/src/daemon/quillbeck-daemon}"
requests="${2:-2000}"
stream="${3:-1}"
out="$(realpath -m "${4:-callgrind.out.proxy}")"
ncaps=1
[[ -x "$daemon" ]] || { echo "build first: cmake --preset bench && cmake --build --preset bench --target quillbeck-daemon" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed (Debian package valgrind)" >&2; exit 1; }
BENCH_SRV_CPU=${BENCH_SRV_CPU:-0}
BENCH_MOCK_CPU=${BENCH_MOCK_CPU:-2}
source "$here/bench/lib.sh"
source "$here/bench/proxy/setup.sh"

start_daemon valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out"
for _ in $(seq 60); do wait_port "$p_daemon" 2>/dev/null && break; done
wait_port "$p_mock"

send() {  # requests -> the number answered 200, all on one keep-alive connection
  taskset -c "$load_cpus" python3 - "$p_daemon" "$1" "$request_body" <<'PY'
import http.client, sys
port, n, body = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3].encode()
headers = {"Content-Type": "application/json", "Authorization": "Bearer sk-bench",
           "Quillbeck-Agent": "bench-agent"}
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
ok = 0
for _ in range(n):
    conn.request("POST", "/v1/chat/completions", body, headers)
    r = conn.getresponse()
    r.read()
    ok += r.status == 200
print(ok)
PY
}
send 200 >/dev/null
sleep 1
callgrind_control -i on "$daemon_pid" >/dev/null
sent=$(send "$requests")
sleep 1
callgrind_control -i off "$daemon_pid" >/dev/null
kill -TERM "$daemon_pid"
wait "$daemon_pid" || true
total=$(awk '/^totals:/ {print $2}' "$out")
echo "$( ((stream)) && echo streamed || echo whole) answers: $sent requests, $total instructions, $((total / sent)) per request"
callgrind_annotate --inclusive=yes --threshold=99 "$out" 2>/dev/null | sed -n '/^Ir/,$p' | head -60
