#!/usr/bin/env bash
# Kestrun's whole load engine against wrk on the same local nginx (one worker, 1 KB page):
#  1. a 1,000-entry scenario of keep-alive GETs, 50 users, 10 s test time, with every per-step
#     count on, against wrk with 50 connections for 10 s. nginx runs on core 0, each tool on
#     core 1 (Kestrun with KESTRUN_MAXPROCS=1). Requests are counted in nginx's access log.
#  2. 10,000 users with think times for 20 s (fade-in 5 s): Kestrun's peak resident memory.
#   bench/load_vs_wrk.sh [users=50] [seconds=10] [memory users=10000]
# Uses $BUILD_DIR (default: build/) and builds kestrun there if it is missing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
users=${1:-50}
secs=${2:-10}
many=${3:-10000}
build=${BUILD_DIR:-$repo/build}
kestrun=$build/kestrun
"$repo/scripts/install-deps" --bench
[[ -x $kestrun ]] || cmake --build "$build" --target kestrun -j2 >/dev/null
source "$repo/bench/local_nginx.sh"
require_tools nginx wrk taskset /usr/bin/time curl python3
ulimit -n "$(ulimit -Hn)"
NGINX_ACCESS_LOG=1 start_local_nginx

# Scenario: $1 entries of GET $url, think time $2 seconds each.
scenario() {
  python3 - "$url" "$1" "$2" <<'PY'
import json, sys
url, n, sleep = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
entry = {"request": {"method": "GET", "url": url, "headers": [{"name": "Accept", "value": "*/*"}]},
         "response": {"status": 200, "content": {"mimeType": "text/html"}}, "sleep": sleep}
print(json.dumps({"ex": {"title": "bench", "connection": "keep-alive"},
                  "log": {"entries": [entry] * n}}))
PY
}

# Requests nginx has logged so far (the log is flushed every second).
logged() { sleep 1.5; wc -l < "$tmp/access.log"; }

before=$(logged)
/usr/bin/time -f "%U %S" -o "$tmp/wrk.time" taskset -c 1 wrk -t1 -c"$users" -d"${secs}s" "$url" > "$tmp/wrk.out"
after=$(logged)
wrk_requests=$((after - before))
wrk_rate=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out")

scenario 1000 0 > "$tmp/load.har"
before=$(logged)
start=$(date +%s.%N)
KESTRUN_MAXPROCS=1 /usr/bin/time -f "%U %S %M" -o "$tmp/ours.time" \
  taskset -c 1 "$kestrun" -sc "$tmp/load.har" -vu "$users" -t "$secs" > "$tmp/ours.out"
end=$(date +%s.%N)
after=$(logged)
ours_requests=$((after - before))

scenario 5 2 > "$tmp/many.har"
before=$(logged)
KESTRUN_MAXPROCS=1 /usr/bin/time -f "%U %S %M" -o "$tmp/many.time" \
  taskset -c 1 "$kestrun" -sc "$tmp/many.har" -vu "$many" -fi 5 -t 20 > "$tmp/many.out"
after=$(logged)
many_requests=$((after - before))

python3 - "$wrk_requests" "$wrk_rate" "$(cat "$tmp/wrk.time")" "$ours_requests" "$start" "$end" \
  "$(cat "$tmp/ours.time")" "$users" "$secs" "$many" "$many_requests" "$(cat "$tmp/many.time")" <<'PY'
import sys
(wr, wrate, wtime, orq, start, end, otime, users, secs, many, mrq, mtime) = sys.argv[1:]
wcpu = sum(map(float, wtime.split()))
ot = otime.split(); ocpu = float(ot[0]) + float(ot[1]); orss = int(ot[2])
mt = mtime.split(); mrss = int(mt[2])
wr, orq, wrate = int(wr), int(orq), float(wrate)
# Kestrun's run includes start-up and the end of the last passes, so its rate is taken over
# its whole wall time.
orate = orq / (float(end) - float(start))
wper, oper = wcpu / wr * 1e6, ocpu / orq * 1e6
print(f"{users} users/connections, {secs} s, keep-alive GET of a 1 KB page, nginx 1 worker")
print(f"{'':10} {'requests':>10} {'req/s':>10} {'cpu s':>7} {'cpu us/req':>11}")
print(f"{'wrk':10} {wr:>10} {wrate:>10.0f} {wcpu:>7.2f} {wper:>11.2f}")
print(f"{'kestrun':10} {orq:>10} {orate:>10.0f} {ocpu:>7.2f} {oper:>11.2f}   peak RSS {orss / 1024:.1f} MB")
print(f"rate ratio (kestrun/wrk): {orate / wrate:.3f}   cpu per request ratio: {oper / wper:.3f}")
print(f"{many} users with 2 s think times, 20 s: {mrq} requests, peak RSS {mrss / 1024:.1f} MB")
PY
