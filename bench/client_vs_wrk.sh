#!/usr/bin/env bash
# Compares the load client with wrk: same local nginx (one worker, 1 KB page), same number of
# keep-alive connections, same duration. nginx runs on core 0, each load tool on core 1.
# Prints both request rates, CPU time per request (user+sys of the tool) and the ratios.
#   bench/client_vs_wrk.sh [connections=50] [seconds=10]
# Uses $BUILD_DIR (default: build/) and builds client_bench there if it is missing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
conns=${1:-50}
secs=${2:-10}
build=${BUILD_DIR:-$repo/build}
bench=$build/bench/client_bench
[[ -x $bench ]] || cmake --build "$build" --target client_bench -j2 >/dev/null
for tool in nginx wrk taskset /usr/bin/time curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done

tmp=$(mktemp -d)
nginx_pid=
cleanup() {
  if [[ -n $nginx_pid ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
chmod 755 "$tmp"
mkdir -p "$tmp/www"
head -c 1024 /dev/zero | tr '\0' 'k' > "$tmp/www/page.html"
chmod 644 "$tmp/www/page.html"
cat > "$tmp/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $tmp/body;
  server { listen 127.0.0.1:$port; root $tmp/www; }
}
CONF
taskset -c 0 nginx -c "$tmp/nginx.conf" -p "$tmp" &
nginx_pid=$!
url=http://127.0.0.1:$port/page.html
for _ in $(seq 50); do curl -sf -o /dev/null "$url" && break; sleep 0.1; done
curl -sf -o /dev/null "$url" || { echo "nginx did not start:" >&2; cat "$tmp/error.log" >&2; exit 1; }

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
