#!/usr/bin/env bash
# A sharded run through Slurm for real: a one-machine cluster (scripts/slurm-local), the
# example job array and merge job (examples/slurm) against the demo shop, every user once.
# The merged request count must equal what the shop served and a one-process run's count.
# Exit 77 (skipped) with the reason where Slurm cannot start here.
# Usage: slurm_test.sh KESTRUN DEMO_SHOP SOURCE_DIR
set -euo pipefail
kestrun=$1 shop_bin=$2 src=$3
work=$(mktemp -d /tmp/kestrun-slurm-XXXXXX)
shop=""
cleanup() {
  [ -n "$shop" ] && kill "$shop" 2>/dev/null && wait "$shop" 2>/dev/null
  "$src/scripts/slurm-local" stop "$work/cluster" || true
  rm -rf "$work"
}
trap cleanup EXIT

status=0
"$src/scripts/slurm-local" start "$work/cluster" >"$work/start.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "skipped: Slurm cannot start here: $(tail -n 3 "$work/start.log" | tr '\n' ' ')"
  exit 77
fi
export SLURM_CONF=$work/cluster/slurm.conf

# The demo shop; it says how many requests it served when it ends.
"$shop_bin" 0 >"$work/shop.out" &
shop=$!
for _ in $(seq 50); do grep -q '^listening' "$work/shop.out" && break; sleep 0.1; done
port=$(sed -n 's/^listening on http:\/\/127.0.0.1:\([0-9]*\)$/\1/p' "$work/shop.out")
[ -n "$port" ] || { echo "FAILED: the demo shop did not start"; exit 1; }

# The demo scenario pointed at this shop, without its scripts (their requests are not the load's).
sed -e "s/127\.0\.0\.1:18080/127.0.0.1:$port/g" -e 's/"run": true/"run": false/g' \
  "$src/examples/demo.har" >"$work/demo.har"
unset HTTP_PROXY http_proxy
export NO_PROXY='*'

cd "$work"
status=0
SCENARIO=$work/demo.har KESTRUN=$kestrun USERS=8 TIME=-1 FADEIN=1 SHARDS=4 START_IN=2 \
  OUT=$work/out WAIT=1 "$src/examples/slurm/submit" >"$work/submit.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  echo "FAILED: the merge job ended with status $status"
  cat "$work/submit.log" "$work"/kestrun-*.out 2>/dev/null
  exit 1
fi
kill "$shop" && wait "$shop" || true
shop=""
served=$(sed -n 's/^served \([0-9]*\)$/\1/p' "$work/shop.out")

count() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["totals"]["requests"])' "$1"; }
merged=$(count "$work/out/merged.json")
[ -f "$work/out/shard-3.json" ] || { echo "FAILED: no summary of shard 3"; exit 1; }

# The same settings in one process, against a fresh shop.
"$shop_bin" 0 >"$work/shop2.out" &
shop=$!
for _ in $(seq 50); do grep -q '^listening' "$work/shop2.out" && break; sleep 0.1; done
port2=$(sed -n 's/^listening on http:\/\/127.0.0.1:\([0-9]*\)$/\1/p' "$work/shop2.out")
sed -i "s/127\.0\.0\.1:$port/127.0.0.1:$port2/g" "$work/demo.har"
"$kestrun" -sc "$work/demo.har" -vu 8 -fi 1 -json "$work/one.json" >/dev/null
one=$(count "$work/one.json")

echo "merged $merged, shop served $served, one process $one"
grep -h "Requests total" "$work"/kestrun-merge-*.out
[ "$merged" = "$served" ] && [ "$merged" = "$one" ] && [ "$merged" -gt 0 ] || {
  echo "FAILED: the counts differ"
  exit 1
}
