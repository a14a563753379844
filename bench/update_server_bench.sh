#!/usr/bin/env bash
# Load on zolm-update-server, bounded in time (about a minute): "Versions.GetPatchInfo" with wrk at 200
# connections against one instance and against two behind nginx (the shipped configuration), each
# beside nginx answering the same bytes itself (the baseline: the same machine's plain HTTP engine);
# then 20 concurrent "Versions.GetPatch" downloads of a 50 MB answer with the server's memory sampled;
# then the hostile mixes: legitimate clients' throughput and p99 unloaded, beside an attack mix (calls
# built to make the parser work) and a slow-reader mix, and the server's peak memory with 1,000
# connections each holding a request just under the body limit.
# Usage: bench/update_server_bench.sh [BUILD_DIR] [SECONDS per wrk run, default 8] [all|load|downloads|hostile]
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
  # wrk's connections all come from one address: the per-client cap of the site is left out here.
  sed -e '/^    server 127\.0\.0\.1:808[0-9]/d' -e "s/^upstream zolm_update {/upstream zolm_update {\n$servers/" \
    -e '/^    limit_conn zolm_update_clients/d' \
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
if [ "$part" = all ] || [ "$part" = load ]; then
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
inner_full="${inner/Versions.GetPatchInfo/Versions.GetPatch}"
inner_full="${inner_full/<version>00000002</<version>00000000<}"
body_full="<?xml version=\"1.0\"?><methodCall><methodName>Versions.GetPatch</methodName><params><param><value><string>$(printf %s "$inner_full" | base64 -w 0)</string></value></param></params></methodCall>"
if [ "$part" != hostile ]; then

echo "== 20 concurrent GetPatch downloads of the full copy =="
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
fi
[ "$part" = downloads ] && exit 0

echo "== Hostile mixes: legitimate GetPatchInfo at 50 connections, ${seconds} s each =="
# One instance as shipped (8 KiB body limit), with room for every connection of the mixes.
start_server hostile --timeout 3 --metrics-path /metrics --max-per-address 1000
hostile_port=$port
hostile_pid=$last_pid
# legit KIND: wrk at 50 connections on the hostile instance; appends "requests/s p99-in-ms" to legit.KIND.
legit() {
  local out rps p99
  out="$(wrk -t1 -c50 -d"${seconds}s" --latency -s "$work/post.lua" "http://127.0.0.1:$hostile_port/RPC2")"
  rps="$(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" { t = $2; if (t ~ /us$/) v = t / 1000; else if (t ~ /ms$/) v = t + 0; else v = t * 1000; print v }' <<<"$out")"
  echo "$rps $p99" >> "$work/legit.$1"
}
# The attack, in turns: the namespace call of ~37,500 prefixes over 150 levels with the deepest used
# 60,000 times (1.3 MB: refused at the body limit), and calls built to make the parser work that fit
# the limit: namespace declarations, nesting, one long tag, entities.
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
parts = ['<?xml version="1.0"?><methodCall>']
n = 0
for level in range(150):
    parts.append('<e' + ''.join(' xmlns:p%d="u"' % (n + i) for i in range(250)) + '>')
    n += 250
parts.append(('<p%d:x/>' % (n - 1)) * 60000)
parts.append('</e>' * 150 + '</methodCall>')
shapes = {
    'bomb': ''.join(parts),
    'namespaces': '<methodCall>' + ''.join('<e xmlns:p%d="u">' % i for i in range(400)),
    'deep': '<methodCall>' + '<d>' * 2600,
    'tag': '<methodCall' + ''.join(' a%d="v"' % i for i in range(900)) + '/>',
    'entities': '<!DOCTYPE m [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]><m>&b;&b;&b;</m>',
}
for name, text in shapes.items():
    open('%s/attack-%s.xml' % (work, name), 'w').write(text)
PY
cat > "$work/attack.lua" <<'LUA'
local bodies = {}
for name in string.gmatch(os.getenv("ATTACK"), "[^:]+") do
  local f = io.open(name, "r")
  bodies[#bodies + 1] = f:read("*a")
  f:close()
end
local turn = 0
request = function()
  turn = turn % #bodies + 1
  return wrk.format("POST", nil, { ["Content-Type"] = "text/xml" }, bodies[turn])
end
LUA
attack_files="$(ls "$work"/attack-*.xml | tr '\n' ':')"
# Slow readers: COUNT connections at all times, each asking for the 50 MB full copy and taking 2 KB
# every 2 s, started 10 ms apart and read on their own clocks (as unrelated clients would be); one the
# server closes is replaced at once. Prints how many the server closed.
cat > "$work/slow.py" <<'PY'
import socket, sys, time
port, count, body, seconds = int(sys.argv[1]), int(sys.argv[2]), open(sys.argv[3], 'rb').read(), float(sys.argv[4])
request = b'POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n' % len(body) + body
def reader():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(('127.0.0.1', port))
    s.sendall(request)
    s.setblocking(False)
    return s
start = time.time()
end = start + seconds
conns = [None] * count
due = [start + i * 0.01 for i in range(count)]
closed = 0
while time.time() < end:
    time.sleep(0.01)
    now = time.time()
    for i in range(count):
        if due[i] > now:
            continue
        due[i] = now + 2
        if conns[i] is None:
            conns[i] = reader()
            continue
        try:
            # A reset shows here at once, though the answer's bytes still wait to be read.
            if conns[i].getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0 and conns[i].recv(2048) != b'':
                continue
        except BlockingIOError:
            continue
        except OSError:
            pass
        conns[i].close()
        closed += 1
        conns[i] = reader()
print(closed)
PY
printf %s "$body_full" > "$work/full.body"
# Alternating rounds of the three, medians reported: single runs on a shared machine vary.
for round in 1 2 3; do
  legit unloaded
  ATTACK="$attack_files" wrk -t1 -c8 -d"$((seconds + 2))s" -s "$work/attack.lua" "http://127.0.0.1:$hostile_port/RPC2" \
    >> "$work/attack.out" &
  attack=$!
  sleep 1
  legit attack
  wait "$attack" || true
  python3 "$work/slow.py" "$hostile_port" 200 "$work/full.body" "$((seconds + 2))" >> "$work/slow.out" &
  slow=$!
  sleep 1
  legit slow
  wait "$slow" || true
done
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
for kind in unloaded attack slow; do
  cut -d' ' -f1 "$work/legit.$kind" | median > "$work/rps.$kind"
  cut -d' ' -f2 "$work/legit.$kind" | median > "$work/p99.$kind"
done
label() { case "$1" in unloaded) echo "unloaded";; attack) echo "beside the attack mix (8 connections)";;
  slow) echo "beside 200 slow readers (2 KB every 2 s)";; esac; }
for kind in unloaded attack slow; do
  printf '%-44s %10s req/s   p99 %6s ms   (medians of 3; rounds: %s)\n' "$(label "$kind")" "$(cat "$work/rps.$kind")" \
    "$(cat "$work/p99.$kind")" "$(cut -d' ' -f2 "$work/legit.$kind" | tr '\n' ' ')"
done
echo "  attack calls answered (each refused: 413 or a fault): $(awk '/requests in/ {s += $1} END {print s}' "$work/attack.out")"
echo "  slow readers the server closed (and were replaced): $(awk '{s += $1} END {print s}' "$work/slow.out")"
awk -v u="$(cat "$work/p99.unloaded")" -v a="$(cat "$work/p99.attack")" -v s="$(cat "$work/p99.slow")" \
  -v ur="$(cat "$work/rps.unloaded")" -v ar="$(cat "$work/rps.attack")" -v sr="$(cat "$work/rps.slow")" \
  'BEGIN { printf "legitimate p99 against unloaded (target <= 2): attack %.2f, slow readers %.2f; throughput %.2f and %.2f\n",
           a / u, s / u, ar / ur, sr / ur }'
curl -s "http://127.0.0.1:$hostile_port/metrics" | grep -E '^zolm_update_(connections_refused|slow_clients|requests_total)' \
  | sed 's/^/  /'

echo "== 1,000 connections, each holding a request just under the body limit =="
kill "$hostile_pid"; wait "$hostile_pid" 2>/dev/null || true
start_server thousand --timeout 30 --max-per-address 2000
thousand_pid=$last_pid
cat > "$work/hold.py" <<'PY'
import resource, socket, sys, time
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, max(4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1])))
port, count, limit = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
conns = []
for _ in range(count):
    s = socket.socket()
    s.connect(('127.0.0.1', port))
    s.sendall(b'POST /RPC2 HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n' % limit + b'a' * (limit - 1))
    conns.append(s)
print('open', flush=True)
time.sleep(float(sys.argv[4]))
PY
rss_of() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
idle="$(rss_of "$thousand_pid")"
python3 "$work/hold.py" "$port" 1000 8192 6 > "$work/hold.out" &
hold=$!
peak=0
while kill -0 "$hold" 2>/dev/null; do
  now="$(rss_of "$thousand_pid")"
  [ "$now" -gt "$peak" ] && peak=$now
  sleep 0.2
done
echo "server RSS: idle $((idle / 1024)) MB, peak $((peak / 1024)) MB with 1,000 connections (target 64 MB + 1,000 x 64 KB = 126 MB)"
