#!/usr/bin/env bash
# The load's request rate with the dashboard showing (in a tmux pane, 120x30) against the same
# run without it (standard output to a file), on the scenario of bench/peers/load_vs_wrk.sh: 1,000
# keep-alive GETs of a 1 KB page, 50 users, 10 s, nginx on core 0 and Kestrun on core 1 with
# KESTRUN_MAXPROCS=1. Two runs of each; requests are counted in nginx's log.
#   bench/peers/dashboard_load.sh [users=50] [seconds=10]
# Uses $BUILD_DIR (default: build/) and builds kestrun there if it is missing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
users=${1:-50}
secs=${2:-10}
build=${BUILD_DIR:-$repo/build}
kestrun=$build/kestrun
[[ -x $kestrun ]] || cmake --build "$build" --target kestrun -j2 >/dev/null
source "$repo/bench/lib/local_nginx.sh"
require_tools nginx tmux taskset curl python3 /usr/bin/time
ulimit -n "$(ulimit -Hn)"
NGINX_ACCESS_LOG=1 start_local_nginx
socket=kestrun-bench-$$
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; stop_local_nginx' EXIT

python3 - "$url" > "$tmp/load.har" <<'PY'
import json, sys
entry = {"request": {"method": "GET", "url": sys.argv[1], "headers": [{"name": "Accept", "value": "*/*"}]},
         "response": {"status": 200, "content": {"mimeType": "text/html"}}, "sleep": 0}
print(json.dumps({"ex": {"title": "bench", "connection": "keep-alive"}, "log": {"entries": [entry] * 1000}}))
PY

logged() { sleep 1.5; wc -l < "$tmp/access.log"; }
cpu() { awk '{print $1 + $2}' "$tmp/cpu"; }
cat > "$tmp/shown.sh" <<SH
export LANG=C.UTF-8 KESTRUN_MAXPROCS=1
date +%s.%N > $tmp/times
/usr/bin/time -f '%U %S' -o $tmp/cpu taskset -c 1 $kestrun -sc $tmp/load.har -vu $users -t $secs
date +%s.%N >> $tmp/times
SH

# Prints "requests seconds cpu-seconds" for one run.
headless() {
  local before after start end
  before=$(logged)
  start=$(date +%s.%N)
  env KESTRUN_MAXPROCS=1 /usr/bin/time -f '%U %S' -o "$tmp/cpu" \
    taskset -c 1 "$kestrun" -sc "$tmp/load.har" -vu "$users" -t "$secs" > "$tmp/out"
  end=$(date +%s.%N)
  after=$(logged)
  echo "$((after - before)) $(python3 -c "print($end - $start)") $(cpu)"
}
shown() {
  local before after
  rm -f "$tmp/times"
  before=$(logged)
  tmux -L "$socket" -f /dev/null new-session -d -x 120 -y 30 "sh $tmp/shown.sh"
  while [[ $({ wc -l < "$tmp/times"; } 2>/dev/null || echo 0) -lt 2 ]]; do sleep 0.2; done
  after=$(logged)
  echo "$((after - before)) $(python3 -c "a, b = open('$tmp/times').read().split(); print(float(b) - float(a))") $(cpu)"
}

# In the order headless, dashboard, dashboard, headless, so that a machine growing busier or
# quieter during the runs weighs on both sides alike.
results=()
results+=("headless $(headless)")
results+=("dashboard $(shown)")
results+=("dashboard $(shown)")
results+=("headless $(headless)")
printf '%s\n' "${results[@]}" | python3 -c '
import sys
rates = {"headless": [], "dashboard": []}
cost = {"headless": [], "dashboard": []}
for line in sys.stdin:
    kind, requests, seconds, cpu = line.split()
    rates[kind].append(int(requests) / float(seconds))
    cost[kind].append(float(cpu) / int(requests) * 1e6)
    print(f"{kind:10} {int(requests):>9} requests in {float(seconds):5.2f} s: "
          f"{rates[kind][-1]:>8.0f} req/s, {cost[kind][-1]:5.2f} us CPU per request")
mean = lambda xs: sum(xs) / len(xs)
rate = mean(rates["dashboard"]) / mean(rates["headless"])
per = mean(cost["dashboard"]) / mean(cost["headless"])
print(f"with the dashboard / without: rate {rate:.3f}, CPU per request {per:.3f}")
'
