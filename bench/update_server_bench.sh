#!/usr/bin/env bash
# Load on zolm-update-server, bounded in time (about a minute): "Versions.GetPatchInfo" with wrk at 200
# connections against one instance and against two behind nginx (the shipped configuration), each
# beside nginx answering the same bytes itself (the baseline: the same machine's plain HTTP engine);
# then 20 concurrent "Versions.GetPatch" downloads of a 50 MB answer with the server's memory sampled.
# Usage: bench/update_server_bench.sh [BUILD_DIR] [SECONDS per wrk run, default 8] [all|load|downloads]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-8}"
part="${3:-all}"
server="$build/bin/zolm-update-server"
[ -x "$server" ] || server="$(find "$build" -name zolm-update-server -type f -perm -u+x | head -1)"
[ -x "$server" ] || { echo "no zolm-update-server in $build" >&2; exit 1; }
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

work="$(mktemp -d "${TMPDIR:-/tmp}/update-bench.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The folder: a small patch, and a full copy whose answer is 50 MB (base64 of 37.5 MB).
mkdir -p "$work/patches"
printf '<patch version="00000003">\n  <remove name="old.txt"/>\n</patch>\n' > "$work/patches/00000002.xml"
{
  printf '<patch version="00000003"><add name="big.bin" hash-after="X">'
  head -c 28125000 /dev/urandom | base64 -w 0
  printf '</add></patch>\n'
} > "$work/patches/full.xml"

# start_server NAME [OPTION...]: one instance, its port in $port.
start_server() {
  local name="$1"
  shift
  "$server" --versions "$work/patches" --port-file "$work/$name.port" --threads "${threads:-$(nproc)}" \
    --log /dev/null --cache-dir "$work" "$@" > /dev/null 2> "$work/$name.err" &
  pids+=($!)
  last_pid=$!
  for _ in $(seq 300); do [ -s "$work/$name.port" ] && break; sleep 0.1; done
  port="$(cat "$work/$name.port")"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The request: the starter's envelope around an inner request, as the starter sends it.
inner='<?xml version="1.0" encoding="utf-8"?><request type="Versions.GetPatchInfo" id="8A1B2C3D-0000-1111-2222-333344445555"><product>Zolm</product><version>00000002</version></request>'
body="<?xml version=\"1.0\"?><methodCall><methodName>Versions.GetPatchInfo</methodName><params><param><value><string>$(printf %s "$inner" | base64 -w 0)</string></value></param></params></methodCall>"
cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "text/xml"
wrk.body = '$body'
LUA

# load URL LABEL: wrk at 200 connections; prints requests/s and p99 latency.
load() {
  local out
  out="$(wrk -t2 -c200 -d"${seconds}s" --latency -s "$work/post.lua" "$1")"
  local rps p99 errors
  rps="$(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  errors="$(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr '\n' ' ' || true)"
  printf '%-44s %10s req/s   p99 %8s   %s\n' "$2" "$rps" "$p99" "$errors"
  echo "$rps" > "$work/last.rps"
}

# nginx_with UPSTREAM_PORTS...: nginx with the shipped site, plus /static answering the same bytes
# as a GetPatchInfo answer from memory; its port in $nport.
nginx_with() {
  nport="$(free_port)"
  local conf="$work/nginx-$nport" servers="" sample
  mkdir -p "$conf"
  for p in "$@"; do servers+="    server 127.0.0.1:$p max_fails=1 fail_timeout=5s;\n"; done
  sample="$(curl -s -H 'Content-Type: text/xml' --data-binary "$body" "http://127.0.0.1:$1/RPC2")"
  printf "location = /static { default_type text/xml; return 200 '%s'; }\n" "$sample" > "$conf/static.conf"
  sed -e '/^    server 127\.0\.0\.1:808[0-9]/d' -e "s/^upstream zolm_update {/upstream zolm_update {\n$servers/" \
    -e "s|listen 80;|listen 127.0.0.1:$nport; include $conf/static.conf;|" \
    "$root/tools/updateserver/deploy/zolm-update.conf" > "$conf/site.conf"
  cat > "$conf/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $conf/nginx.pid;
error_log $conf/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $conf/body; proxy_temp_path $conf/proxy; fastcgi_temp_path $conf/fastcgi;
  uwsgi_temp_path $conf/uwsgi; scgi_temp_path $conf/scgi;
  include $conf/site.conf;
}
CONF
  "$nginx_bin" -p "$conf" -e "$conf/error.log" -c "$conf/nginx.conf" &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nport/static" && break; sleep 0.1; done
}

start_server one
one_port=$port
one_pid=$last_pid
if [ "$part" != downloads ]; then
echo "== GetPatchInfo, 200 connections, ${seconds} s each ($(nproc) processors) =="
nginx_with "$one_port"
load "http://127.0.0.1:$nport/static" "baseline: nginx answering from memory"
base_rps="$(cat "$work/last.rps")"
load "http://127.0.0.1:$one_port/RPC2" "one instance ($(nproc) threads)"
one_rps="$(cat "$work/last.rps")"
threads=1 start_server two_a
a_port=$port
threads=1 start_server two_b
b_port=$port
nginx_with "$a_port" "$b_port"
load "http://127.0.0.1:$nport/RPC2" "nginx in front of two instances (1 thread each)"
pair_rps="$(cat "$work/last.rps")"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout "$work/key.pem" \
  -out "$work/cert.pem" 2>/dev/null
start_server tls --cert "$work/cert.pem" --key "$work/key.pem"
tls_pid=$last_pid
load "https://127.0.0.1:$port/RPC2" "one instance over HTTPS ($(nproc) threads)"
kill "$tls_pid"
awk -v b="$base_rps" -v o="$one_rps" -v p="$pair_rps" \
  'BEGIN { printf "ratio to the baseline: one instance %.2f, the pair behind nginx %.2f\n", o / b, p / b }'
fi
[ "$part" = load ] && exit 0

echo "== 20 concurrent GetPatch downloads of the full copy =="
inner_full="${inner/Versions.GetPatchInfo/Versions.GetPatch}"
inner_full="${inner_full/<version>00000002</<version>00000000<}"
body_full="<?xml version=\"1.0\"?><methodCall><methodName>Versions.GetPatch</methodName><params><param><value><string>$(printf %s "$inner_full" | base64 -w 0)</string></value></param></params></methodCall>"
rss() { awk '/^VmRSS/ {print $2}' "/proc/$one_pid/status"; }
cpu() { awk '{print $14 + $15}' "/proc/$one_pid/stat"; }  # user + system, in clock ticks
idle_rss="$(rss)"
cpu_before="$(cpu)"
peak=0
downloads=()
for i in $(seq 20); do
  curl -s -o /dev/null -w '%{size_download} %{http_code}\n' -H 'Content-Type: text/xml' --data-binary "$body_full" \
    --limit-rate 20M --max-time 120 "http://127.0.0.1:$one_port/RPC2" > "$work/download.$i" &
  downloads+=($!)
done
start=$(date +%s.%N)
alive=1
while [ "$alive" -gt 0 ]; do
  now="$(rss)"
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.1
  alive=0
  for pid in "${downloads[@]}"; do kill -0 "$pid" 2>/dev/null && alive=$((alive + 1)); done
done
for pid in "${downloads[@]}"; do wait "$pid" || true; done
cpu_used="$(awk -v a="$cpu_before" -v b="$(cpu)" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (b - a) / hz }')"
elapsed="$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')"
sizes="$(cat "$work"/download.* | sort | uniq -c | tr '\n' ';')"
echo "answers (count size status): $sizes"
echo "server RSS: idle $((idle_rss / 1024)) MB, peak during the downloads $((peak / 1024)) MB" \
  "(target 64 MB + 20 x 1 MB = 84 MB)"
echo "${elapsed} s for 20 x $(cut -d' ' -f1 "$work/download.1") bytes; server CPU ${cpu_used} s"
