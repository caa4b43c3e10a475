# Sourced by scripts/demo and scripts/pgo: the demo shop on 127.0.0.1.
# start_demo_shop BINARY PORT LOG starts it (PORT 0: one the kernel picks), waits until it
# listens and sets shop_pid and shop_port; stop_demo_shop ends it. The caller removes LOG.

start_demo_shop() {
  "$1" "$2" >"$3" 2>&1 &
  shop_pid=$!
  shop_port=
  for _ in $(seq 50); do
    shop_port=$(sed -n 's|^listening on http://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$3")
    [ -n "$shop_port" ] && return 0
    kill -0 "$shop_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the demo shop did not start:" >&2
  cat "$3" >&2
  stop_demo_shop
  return 1
}

stop_demo_shop() {
  if [ -n "${shop_pid:-}" ]; then
    kill "$shop_pid" 2>/dev/null || true
    wait "$shop_pid" 2>/dev/null || true
    shop_pid=  # its process id may be another's from now on
  fi
}
