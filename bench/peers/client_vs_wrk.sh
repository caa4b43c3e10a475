#!/usr/bin/env bash
# Compares the load client with wrk: same local nginx (one worker, 1 KB page), same number of
# keep-alive connections, same duration. nginx runs on core 0, each load tool on core 1.
# Prints both request rates, CPU time per request (user+sys of the tool) and the ratios.
#   bench/peers/client_vs_wrk.sh [connections=50] [seconds=10]
# Uses $BUILD_DIR (default: build/) and builds client_bench there if it is missing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
conns=${1:-50}
secs=${2:-10}
build=${BUILD_DIR:-$repo/build}
bench=$build/bench/client_bench
"$repo/scripts/install-deps" --bench
[[ -x $bench ]] || cmake --build "$build" --target client_bench -j2 >/dev/null
source "$repo/bench/lib/local_nginx.sh"
require_tools nginx wrk taskset /usr/bin/time curl python3
start_local_nginx

/usr/bin/time -f "%U %S" -o "$tmp/wrk.time" taskset -c 1 wrk -t1 -c"$conns" -d"${secs}s" "$url" > "$tmp/wrk.out"
wrk_requests=$(awk '/requests in/ {print $1}' "$tmp/wrk.out")
wrk_rate=$(awk '/Requests\/sec/ {print $2}' "$tmp/wrk.out")
wrk_errors=$(awk '/Non-2xx|Socket errors/' "$tmp/wrk.out")

/usr/bin/time -f "%U %S" -o "$tmp/ours.time" taskset -c 1 "$bench" "$url" "$conns" "$secs" > "$tmp/ours.out"
ours_requests=$(awk '{print $2}' "$tmp/ours.out")
ours_rate=$(awk '{print $8}' "$tmp/ours.out")

python3 - "$wrk_requests" "$wrk_rate" "$(cat "$tmp/wrk.time")" "$ours_requests" "$ours_rate" "$(cat "$tmp/ours.time")" "$conns" "$secs" <<'PY'
import sys
wr, wrate, wtime, orq, orate, otime, conns, secs = sys.argv[1:]
wcpu = sum(map(float, wtime.split())); ocpu = sum(map(float, otime.split()))
wr, orq = int(wr), int(orq); wrate, orate = float(wrate), float(orate)
wper, oper = wcpu / wr * 1e6, ocpu / orq * 1e6
print(f"{conns} connections, {secs} s, keep-alive GET of a 1 KB page, nginx 1 worker")
print(f"{'':10} {'requests':>10} {'req/s':>10} {'cpu s':>7} {'cpu us/req':>11}")
print(f"{'wrk':10} {wr:>10} {wrate:>10.0f} {wcpu:>7.2f} {wper:>11.2f}")
print(f"{'kestrun':10} {orq:>10} {orate:>10.0f} {ocpu:>7.2f} {oper:>11.2f}")
print(f"rate ratio (kestrun/wrk): {orate / wrate:.3f}   cpu per request ratio: {oper / wper:.3f}")
PY
[[ -z $wrk_errors ]] || echo "wrk: $wrk_errors"
