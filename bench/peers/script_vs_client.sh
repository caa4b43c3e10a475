#!/usr/bin/env bash
# Compares a script's http.get loop with the load client: same local nginx (one worker, 1 KB
# page), one keep-alive connection each, the same number of requests one after another.
# nginx runs on core 0, each client on core 1. Prints both request rates and their ratio.
#   bench/peers/script_vs_client.sh [requests=10000]
# Uses $BUILD_DIR (default: build/) and builds the two benchmarks there if they are missing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
requests=${1:-10000}
build=${BUILD_DIR:-$repo/build}
"$repo/scripts/install-deps" --bench
for b in script_bench client_bench; do
  [[ -x $build/bench/$b ]] || cmake --build "$build" --target "$b" -j2 >/dev/null
done
source "$repo/bench/lib/local_nginx.sh"
require_tools nginx taskset /usr/bin/time curl python3
start_local_nginx
unset HTTP_PROXY http_proxy HTTPS_PROXY https_proxy
export NO_PROXY='*'

/usr/bin/time -f "%U %S" -o "$tmp/script.time" taskset -c 1 "$build/bench/script_bench" "$url" "$requests" > "$tmp/script.out"
/usr/bin/time -f "%U %S" -o "$tmp/client.time" taskset -c 1 "$build/bench/client_bench" "$url" 1 600 "$requests" > "$tmp/client.out"

python3 - "$(cat "$tmp/script.out")" "$(cat "$tmp/script.time")" "$(cat "$tmp/client.out")" "$(cat "$tmp/client.time")" <<'PY'
import sys
def parse(line):
    f = line.split()
    return int(f[1]), float(f[7]), int(f[3])
s_req, s_rate, s_err = parse(sys.argv[1]); c_req, c_rate, c_err = parse(sys.argv[3])
s_cpu = sum(map(float, sys.argv[2].split())); c_cpu = sum(map(float, sys.argv[4].split()))
print("one keep-alive connection, sequential GETs of a 1 KB page, nginx 1 worker")
print(f"{'':14} {'requests':>9} {'errors':>7} {'req/s':>8} {'cpu us/req':>11}")
print(f"{'script http':14} {s_req:>9} {s_err:>7} {s_rate:>8.0f} {s_cpu / s_req * 1e6:>11.1f}")
print(f"{'load client':14} {c_req:>9} {c_err:>7} {c_rate:>8.0f} {c_cpu / c_req * 1e6:>11.1f}")
print(f"load client / script rate: {c_rate / s_rate:.2f}x (goal: at most 3x)")
PY
