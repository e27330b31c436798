# The proxy benchmarks' common setup, sourced by run.sh and profile.sh once they set `daemon`,
# `stream`, `ncaps` and the cores (and sourced bench/lib.sh): the nginx mock upstream (a 200 JSON
# answer with usage, or with `stream` = 1 server-sent events ending in a usage chunk), the
# daemon's data directory with its configuration, one rate-limit rule and `ncaps` caps, and the
# wrk script of the request. start_daemon [wrapper...] starts the daemon on `srv_cpu`, under the
# wrapper command when one is given.

if ((stream)); then
  chunk='{"id":"chatcmpl-1","object":"chat.completion.chunk","model":"gpt-4o-mini","choices":'
  answer="data: $chunk[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"ok\"},\"finish_reason\":null}]}\n\n"
  answer+="data: $chunk[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
  answer+="data: $chunk[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":1,\"total_tokens\":10}}\n\n"
  answer+='data: [DONE]\n\n'
  answer_type=text/event-stream
  request_body='{"model":"gpt-4o-mini","messages":[{"role":"user","content":"Say ok."}],"max_tokens":16,"stream":true}'
else
  answer='{"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4o-mini","choices":[{"index":0,"message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":1,"total_tokens":10}}'
  answer_type=application/json
  request_body='{"model":"gpt-4o-mini","messages":[{"role":"user","content":"Say ok."}],"max_tokens":16}'
fi
p_mock=$(free_port); p_nproxy=$(free_port); p_daemon=$(free_port); p_panel=$(free_port)

start_nginx mock "$mock_cpu" "server { listen 127.0.0.1:$p_mock; location / { default_type $answer_type; return 200 '$answer'; } }"

data="$work/daemon"
mkdir -p "$data"
cat >"$data/config.toml" <<TOML
[daemon]
data_dir = "$data"
log_level = "warn"
[listeners.panel]
bind = "127.0.0.1"
port = $p_panel
auth_mode = "auto"
csrf_ttl_secs = 3600
[listeners.proxy]
bind = "127.0.0.1"
port = $p_daemon
[listeners.sdk_uds]
path = "quillbeck.sock"
mode = "0600"
[listeners.mcp_stdio]
enabled = false
[listeners.mcp_http]
enabled = false
bind = "127.0.0.1"
port = 4749
[providers.openai]
upstream_base = "http://127.0.0.1:$p_mock"
estimated_output_tokens_default = 512
[providers.anthropic]
upstream_base = "http://127.0.0.1:$p_mock"
estimated_output_tokens_default = 1024
usage_base = "http://127.0.0.1:$p_mock"
[providers.stripe]
api_base = "http://127.0.0.1:$p_mock"
webhook_path = "/webhooks/stripe"
[fail_open]
proxy_on_policy_unavailable = true
proxy_on_audit_unavailable = true
sdk_on_daemon_unavailable = true
mcp_on_policy_unavailable = false
stripe_webhook_on_policy_unavailable = false
[reconciliation]
interval_secs = 3600
estimate_drift_alert_pct = 15
[retention]
spend_events_keep_days = 365
TOML
{
  for i in $(seq "$ncaps"); do
    printf '[[cap]]\nid = "bench-%d"\nperiod = "1d"\nlimit_cents = 100000000000\naction = "block"\n\n' "$i"
  done
} >"$data/caps.toml"
printf '[[ratelimit]]\nid = "bench"\nwindow_secs = 60\nmax_requests = 1000000000\n' >"$data/ratelimits.toml"

cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$request_body'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer sk-bench"
wrk.headers["Quillbeck-Agent"] = "bench-agent"
LUA

start_daemon() {
  HOME="$work" taskset -c "$srv_cpu" "$@" "$daemon" --config-dir "$data" --log-level warn \
    >"$work/daemon.out" 2>"$work/daemon.err" &
  daemon_pid=$!
  pids+=($daemon_pid)
}
