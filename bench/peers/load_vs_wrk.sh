#!/usr/bin/env bash
# Kestrun's whole load engine against wrk on the same local nginx (one worker, 1 KB page):
#  1. a 1,000-entry scenario of keep-alive GETs, 50 users, 10 s test time, with every per-step
#     count on, against wrk with 50 connections for 10 s. nginx runs on core 0, each tool on
#     core 1 (Kestrun with KESTRUN_MAXPROCS=1). Requests are counted in nginx's access log.
#  2. the same with a 5-entry scenario: short passes must give the same request rate, since
#     a user whose pass ends starts the next one at once. The two scenarios take turns,
#     `rounds` runs each.
#  3. 10,000 users with think times for 20 s (fade-in 5 s): Kestrun's peak resident memory.
#   bench/peers/load_vs_wrk.sh [users=50] [seconds=10] [memory users=10000] [rounds=3]
# Uses $BUILD_DIR (default: build/) and builds kestrun there if it is missing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
users=${1:-50}
secs=${2:-10}
many=${3:-10000}
rounds=${4:-3}
build=${BUILD_DIR:-$repo/build}
kestrun=$build/kestrun
"$repo/scripts/install-deps" --bench
[[ -x $kestrun ]] || cmake --build "$build" --target kestrun -j2 >/dev/null
source "$repo/bench/lib/local_nginx.sh"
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

# One Kestrun run of scenario $1 with $users users for $secs s; appends "requests wall user sys
# rss" to $2. Its rate is taken over its whole wall time, start-up and the end of the last
# passes included.
run_kestrun() {
  local before after start end
  before=$(logged)
  start=$(date +%s.%N)
  KESTRUN_MAXPROCS=1 /usr/bin/time -f "%U %S %M" -o "$tmp/run.time" \
    taskset -c 1 "$kestrun" -sc "$1" -vu "$users" -t "$secs" > "$tmp/run.out"
  end=$(date +%s.%N)
  after=$(logged)
  echo "$((after - before)) $(python3 -c "print($end - $start)") $(cat "$tmp/run.time")" >> "$2"
}

# The two scenarios take turns, so that a change in the machine's load between runs falls on
# both alike.
scenario 1000 0 > "$tmp/load.har"
scenario 5 0 > "$tmp/short.har"
: > "$tmp/long.runs"
: > "$tmp/short.runs"
for _ in $(seq "$rounds"); do
  run_kestrun "$tmp/load.har" "$tmp/long.runs"
  run_kestrun "$tmp/short.har" "$tmp/short.runs"
done

scenario 5 2 > "$tmp/many.har"
before=$(logged)
KESTRUN_MAXPROCS=1 /usr/bin/time -f "%U %S %M" -o "$tmp/many.time" \
  taskset -c 1 "$kestrun" -sc "$tmp/many.har" -vu "$many" -fi 5 -t 20 > "$tmp/many.out"
after=$(logged)
many_requests=$((after - before))

python3 - "$wrk_requests" "$wrk_rate" "$(cat "$tmp/wrk.time")" "$users" "$secs" "$many" \
  "$many_requests" "$(cat "$tmp/many.time")" "$tmp/long.runs" "$tmp/short.runs" <<'PY'
import sys
(wr, wrate, wtime, users, secs, many, mrq, mtime, long_runs, short_runs) = sys.argv[1:]
wcpu = sum(map(float, wtime.split()))
wr, wrate = int(wr), float(wrate)
wper = wcpu / wr * 1e6
mrss = int(mtime.split()[2])

def runs(path):
    rows = [list(map(float, line.split())) for line in open(path)]
    req = sum(r[0] for r in rows)
    wall = sum(r[1] for r in rows)
    cpu = sum(r[2] + r[3] for r in rows)
    rss = max(r[4] for r in rows)
    return int(req), req / wall, cpu, cpu / req * 1e6, rss, [r[0] / r[1] for r in rows]

orq, orate, ocpu, oper, orss, orates = runs(long_runs)
srq, srate, scpu, sper, srss, srates = runs(short_runs)
print(f"{users} users/connections, {secs} s, keep-alive GET of a 1 KB page, nginx 1 worker")
print(f"{'':12} {'requests':>10} {'req/s':>10} {'cpu s':>7} {'cpu us/req':>11}")
print(f"{'wrk':12} {wr:>10} {wrate:>10.0f} {wcpu:>7.2f} {wper:>11.2f}")
print(f"{'kestrun':12} {orq:>10} {orate:>10.0f} {ocpu:>7.2f} {oper:>11.2f}   peak RSS {orss / 1024:.1f} MB")
print(f"{'  5 entries':12} {srq:>10} {srate:>10.0f} {scpu:>7.2f} {sper:>11.2f}   peak RSS {srss / 1024:.1f} MB")
print(f"kestrun: {len(orates)} runs of each scenario, taking turns; req/s per run: "
      f"1,000 entries {', '.join(f'{r:.0f}' for r in orates)}; 5 entries {', '.join(f'{r:.0f}' for r in srates)}")
print(f"rate ratio (kestrun/wrk): {orate / wrate:.3f}   cpu per request ratio: {oper / wper:.3f}")
print(f"rate ratio (5 entries/1,000 entries): {srate / orate:.3f}   cpu per request ratio: {sper / oper:.3f}")
print(f"{many} users with 2 s think times, 20 s: {mrq} requests, peak RSS {mrss / 1024:.1f} MB")
PY
