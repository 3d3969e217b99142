#!/usr/bin/env bash
# HTTP frame throughput: wrk (64 connections, 10 s) against jorv_api on a route that passes the
# request chain without the database (an unauthenticated GET, answered by authentication), side
# by side with nginx serving the same answer bytes on loopback. Prints requests per second and
# p99 latency of both, their ratio (target >= 0.7), and jorv_api's resident memory.
#   bench/http_frame/run.sh <release build dir>
set -euo pipefail

BUILD="$(cd "${1:?usage: run.sh <build dir>}" && pwd)"
BIN="$BUILD/jorv_api/jorv_api"
CONNS="${CONNS:-64}"
SECS="${SECS:-10}"
THREADS="${THREADS:-4}"
TARGET="/api/clusters"
[ -x "$BIN" ] || { echo "no jorv_api in $BUILD" >&2; exit 1; }

TMP="$(mktemp -d /tmp/jorv-bench-XXXXXX)"
JPID=""
NPID=""
cleanup() {
  [ -n "$JPID" ] && kill "$JPID" 2>/dev/null && wait "$JPID" 2>/dev/null || true
  [ -n "$NPID" ] && kill "$NPID" 2>/dev/null && wait "$NPID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# wrk output -> "<requests/s> <p99>"
measure() {
  local out
  out="$(wrk -t"$THREADS" -c"$CONNS" -d"${SECS}s" --latency "$1")"
  local rps p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  echo "$rps $p99"
}

# ---- jorv_api ----
JPORT="$(free_port)"
mkdir -p "$TMP/home" "$TMP/work"
cat >"$TMP/jorv-api.conf" <<CONF
home_folder = "$TMP/home"
aws_meta_url = "http://127.0.0.1:9"
CONF
(cd "$TMP/work" && JORV_API_CONF="$TMP/jorv-api.conf" PORT="$JPORT" MYSQL_TCP_PORT=9 \
  exec "$BIN" 2>"$TMP/jorv_api.log") &
JPID=$!
wait_port "$JPORT" || { echo "jorv_api did not start" >&2; tail "$TMP/jorv_api.log" >&2; exit 1; }
sleep 0.5
RSS_START="$(rss_kb "$JPID")"

# The exact answer, so nginx can serve the same bytes.
curl -s -D "$TMP/headers" -o "$TMP/body" "http://127.0.0.1:$JPORT$TARGET"
STATUS="$(awk 'NR==1 {print $2}' "$TMP/headers")"
CTYPE="$(awk -F': ' 'tolower($1)=="content-type" {sub(/\r$/,"",$2); print $2}' "$TMP/headers")"
CLOSE="$(awk -F': ' 'tolower($1)=="connection" {sub(/\r$/,"",$2); print tolower($2)}' "$TMP/headers")"
BODY="$(cat "$TMP/body")"

read -r J_RPS J_P99 < <(measure "http://127.0.0.1:$JPORT$TARGET")
RSS_END="$(rss_kb "$JPID")"

# ---- nginx with the same answer ----
NPORT="$(free_port)"
mkdir -p "$TMP/nginx"
KEEPALIVE="keepalive_timeout 75s;"
[ "$CLOSE" = "close" ] && KEEPALIVE="keepalive_timeout 0;"
ESCAPED_BODY="$(printf '%s' "$BODY" | sed "s/\\\\/\\\\\\\\/g; s/'/\\\\'/g")"
cat >"$TMP/nginx/nginx.conf" <<NGINX
worker_processes $THREADS;
daemon off;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $TMP/nginx/body;
  proxy_temp_path $TMP/nginx/proxy;
  fastcgi_temp_path $TMP/nginx/fastcgi;
  uwsgi_temp_path $TMP/nginx/uwsgi;
  scgi_temp_path $TMP/nginx/scgi;
  $KEEPALIVE
  server {
    listen 127.0.0.1:$NPORT;
    location / {
      default_type "${CTYPE:-text/plain}";
      return $STATUS '$ESCAPED_BODY';
    }
  }
}
NGINX
nginx -p "$TMP/nginx" -c "$TMP/nginx/nginx.conf" &
NPID=$!
wait_port "$NPORT" || { echo "nginx did not start" >&2; cat "$TMP/nginx/error.log" >&2; exit 1; }
read -r N_RPS N_P99 < <(measure "http://127.0.0.1:$NPORT$TARGET")

RATIO="$(awk -v a="$J_RPS" -v b="$N_RPS" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }')"
echo "answer:   $STATUS ${CTYPE:-} ${CLOSE:+(connection: $CLOSE)} $(wc -c <"$TMP/body") body bytes"
echo "jorv_api: $J_RPS requests/s, p99 $J_P99"
echo "nginx:    $N_RPS requests/s, p99 $N_P99"
echo "ratio:    $RATIO (target >= 0.7)"
echo "jorv_api resident memory: ${RSS_START} kB after start-up, ${RSS_END} kB after the run"
