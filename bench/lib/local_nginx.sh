# Sourced by the benchmark scripts: a local nginx with one worker on core 0 serving a 1 KB page
# (NGINX_WORKERS=n NGINX_CORES=0-3: n workers on those cores instead).
# start_local_nginx sets: tmp (a work folder removed on exit), nginx_pid, port, url.
# With NGINX_ACCESS_LOG=1 it logs one byte per request to $tmp/access.log (flushed every second),
# so that requests can be counted by the server. NGINX_EXTRA_ADDRS="127.0.0.2 127.0.0.3" makes it
# listen on those loopback addresses too (same port), so that many connections do not run out
# of ephemeral ports.

require_tools() {
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
}

stop_local_nginx() {
  if [[ -n ${nginx_pid:-} ]]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "${tmp:-}"
}

start_local_nginx() {
  tmp=$(mktemp -d)
  nginx_pid=
  trap stop_local_nginx EXIT
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  chmod 755 "$tmp"
  mkdir -p "$tmp/www"
  head -c 1024 /dev/zero | tr '\0' 'k' > "$tmp/www/page.html"
  chmod 644 "$tmp/www/page.html"
  local access="access_log off;"
  if [[ ${NGINX_ACCESS_LOG:-0} == 1 ]]; then
    access="log_format tiny '.'; access_log $tmp/access.log tiny buffer=256k flush=1s;"
  fi
  local listen="listen 127.0.0.1:$port backlog=16384;"
  for a in ${NGINX_EXTRA_ADDRS:-}; do listen+=" listen $a:$port backlog=16384;"; done
  cat > "$tmp/nginx.conf" <<CONF
worker_processes ${NGINX_WORKERS:-1};
worker_rlimit_nofile 65536;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events { worker_connections 30000; }
http {
  $access
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  client_body_temp_path $tmp/body;
  server { $listen root $tmp/www; }
}
CONF
  taskset -c "${NGINX_CORES:-0}" nginx -c "$tmp/nginx.conf" -p "$tmp" &
  nginx_pid=$!
  url=http://127.0.0.1:$port/page.html
  for _ in $(seq 50); do curl -sf -o /dev/null "$url" && break; sleep 0.1; done
  curl -sf -o /dev/null "$url" || { echo "nginx did not start:" >&2; cat "$tmp/error.log" >&2; exit 1; }
}
