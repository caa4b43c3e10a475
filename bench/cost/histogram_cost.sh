#!/usr/bin/env bash
# CPU per request of recording the latency histograms and causes, on bench/peers/load_vs_wrk.sh's
# case (keep-alive GETs of a 1 KB page from a local nginx on core 0, Kestrun on core 1 with
# one worker thread, 50 users): a build without the recording against this one, short runs
# taking turns so that a change in the machine's load falls on both alike.
#   bench/cost/histogram_cost.sh BEFORE_BINARY [users=50] [seconds=3] [rounds=3]
# BEFORE_BINARY is a kestrun built from a commit before the recording; this tree's
# build/kestrun is the after (run once more with -json, which adds the summary's cost).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
before_bin=${1:?usage: bench/cost/histogram_cost.sh BEFORE_BINARY [users] [seconds] [rounds]}
users=${2:-50}
secs=${3:-3}
rounds=${4:-3}
after_bin=${BUILD_DIR:-$repo/build}/kestrun
source "$repo/bench/lib/local_nginx.sh"
require_tools nginx taskset /usr/bin/time python3
ulimit -n "$(ulimit -Hn)"
NGINX_ACCESS_LOG=1 start_local_nginx

python3 - "$url" > "$tmp/s.har" <<'PY'
import json, sys
entry = {"request": {"method": "GET", "url": sys.argv[1], "headers": []},
         "response": {"status": 200, "content": {"mimeType": "text/html"}}}
print(json.dumps({"ex": {"title": "bench", "connection": "keep-alive"},
                  "log": {"entries": [entry] * 5}}))
PY

logged() { sleep 1.5; wc -l < "$tmp/access.log"; }

# run NAME BINARY [options]: appends "requests user sys" to $tmp/NAME.
run() {
  local name=$1 bin=$2 before after
  shift 2
  before=$(logged)
  KESTRUN_MAXPROCS=1 /usr/bin/time -f "%U %S" -o "$tmp/t" \
    taskset -c 1 "$bin" -sc "$tmp/s.har" -vu "$users" -t "$secs" "$@" > /dev/null
  after=$(logged)
  echo "$((after - before)) $(cat "$tmp/t")" >> "$tmp/$name"
}
for _ in $(seq "$rounds"); do
  run before "$before_bin"
  run after "$after_bin"
  run json "$after_bin" -json "$tmp/summary.json"
done

python3 - "$tmp" "$users" "$secs" "$rounds" <<'PY'
import sys
tmp, users, secs, rounds = sys.argv[1:]
def per(name):
    rows = [list(map(float, l.split())) for l in open(f"{tmp}/{name}")]
    req = sum(r[0] for r in rows)
    cpu = sum(r[1] + r[2] for r in rows)
    return int(req), cpu, cpu / req * 1e6, [r[0] / float(secs) for r in rows]
b = per("before")
print(f"{users} users, {secs} s runs, {rounds} rounds each, 5-entry keep-alive GET scenario")
print(f"{'':8} {'requests':>10} {'cpu s':>7} {'cpu us/req':>11}")
for name in ("before", "after", "json"):
    r = per(name)
    print(f"{name:8} {r[0]:>10} {r[1]:>7.2f} {r[2]:>11.3f}   {r[2] / b[2] - 1:+.1%} vs before")
PY
