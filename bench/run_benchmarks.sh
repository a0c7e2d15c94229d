#!/usr/bin/env bash
# The engine benchmarks: each of our operations beside the tool a user would
# otherwise use, measured in the same run, reported as ours / peer ratios.
#
#   bench/run_benchmarks.sh <build dir>
#
# Needs the programs of bench/ built in <build dir>/bench (./run bench does both).
# Data sets are made once into <build dir>/bench/data and reused; everything
# else lives in a temporary folder that is removed at the end. Results go to
# stdout and, machine-readable, to <build dir>/bench/results.tsv and
# results.json.
#
# BENCH_ONLY=plan,download,extract,decode,getstate,release (default: all) picks
# subjects. The release subject also needs <build dir>/tools/release/morvik-release.
#
# Every figure is the best of BENCH_RUNS (default 3) timed runs after one
# untimed warm-up run, on the monotonic clock. Our figures are timed around the
# call inside the benchmark program; peers are timed from fork to exit (their
# start-up is included, which is why file lists go through xargs).
#
# A subject whose tool or server is missing prints "skipped: <reason>". The
# script exits non-zero only when a measurement itself failed: one of our
# calls returned an error or a wrong result, or a peer tool failed on the data.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <build dir>" >&2
  exit 2
fi
BUILD="$(cd "$1" && pwd)"
BIN="$BUILD/bench"
OUT="$BUILD/bench"
DATA="$OUT/data"
RUNS="${BENCH_RUNS:-3}"
ONLY="${BENCH_ONLY:-plan,download,extract,decode,getstate,release}"
RELEASE_BIN="$BUILD/tools/release/morvik-release"
TSV="$OUT/results.tsv"
JSON="$OUT/results.json"
GIB=$((1024 * 1024 * 1024))

for p in bench_gen bench_run bench_plan bench_download bench_extract bench_decode bench_getstate; do
  if [ ! -x "$BIN/$p" ]; then
    echo "missing $BIN/$p: build with -DLAUNCHER_BENCH=ON first" >&2
    exit 2
  fi
done

mkdir -p "$DATA"
TMP="$(mktemp -d "$OUT/tmp.XXXXXX")"
NGINX_PID=""
FAILED=()
SKIPPED=()

stop_nginx() {
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=""
  fi
}
cleanup() {
  stop_nginx
  rm -rf "$TMP"
}
trap cleanup EXIT

# ---- helpers -------------------------------------------------------------------

section() { printf '\n== %s\n' "$*"; }
note() { printf '  %s\n' "$*"; }

skip() {  # subject, reason
  note "skipped: $2"
  SKIPPED+=("$1: $2")
}

fail() {  # subject, reason
  note "FAILED: $2"
  FAILED+=("$1: $2")
}

# need <subject> <command>...: true when every command is installed; else
# reports the subject as skipped.
need() {
  local subject=$1 c
  shift
  for c in "$@"; do
    if ! command -v "$c" >/dev/null 2>&1; then
      skip "$subject" "$c is not installed"
      return 1
    fi
  done
}

# measure <var> <subject> <what> <command...>: runs a measurement and stores its
# result line in <var>. On failure reports it (with the end of its stderr) and
# returns 1.
measure() {
  local __var=$1 subject=$2 what=$3 __out
  shift 3
  if __out=$("$@" 2>"$TMP/stderr"); then
    printf -v "$__var" '%s' "$__out"
    return 0
  fi
  fail "$subject" "$what: $(tail -n 3 "$TMP/stderr" | tr '\n' ' ')"
  return 1
}

# field <key> <result line>: the value of key=value in a result line.
field() {
  local w
  for w in $2; do
    case $w in "$1="*) printf '%s' "${w#*=}"; return 0 ;; esac
  done
  echo "no $1 in: $2" >&2
  return 1
}

human_bytes() { awk -v b="$1" 'BEGIN { if (b >= 1073741824) printf "%.2f GiB", b / 1073741824; else printf "%.1f MiB", b / 1048576 }'; }

printf 'subject\tmeasure\tunit\tours\tpeer\tpeer_value\tratio\tours_mib_s\tpeer_mib_s\tgoal\tverdict\n' >"$TSV"

# row <subject> <measure> <unit> <bytes or -> <ours> <peer name> <peer value> <goal or ->
# Records one comparison and prints it. Goal: "ratio <= 1.2", "ratio < 1",
# "ours <= 3" ... ; ratio is ours / peer (below 1: we are faster or smaller).
row() {
  local line
  line=$(awk -F'\t' -v OFS='\t' -v s="$1" -v m="$2" -v u="$3" -v b="$4" -v o="$5" -v p="$6" -v pv="$7" -v g="$8" '
    function rate(t) { return (b != "-" && t > 0) ? sprintf("%.0f", b / 1048576 / t) : "-" }
    BEGIN {
      ratio = pv > 0 ? o / pv : 0
      verdict = "-"
      if (g != "-") {
        split(g, part, " ")
        x = part[1] == "ours" ? o : ratio
        lim = part[3] + 0
        met = (part[2] == "<=" && x <= lim) || (part[2] == "<" && x < lim) || (part[2] == ">=" && x >= lim)
        verdict = met ? "met" : "NOT met"
      }
      print s, m, u, sprintf("%.6f", o), p, sprintf("%.6f", pv), sprintf("%.3f", ratio), rate(o), rate(pv), g, verdict
    }')
  printf '%s\n' "$line" >>"$TSV"
  awk -F'\t' '{
      unit = $3 == "s" ? " s" : " " $3
      ours = sprintf("%.3f%s", $4, unit); peer = sprintf("%.3f%s", $6, unit)
      if ($8 != "-") { ours = ours " (" $8 " MiB/s)"; peer = peer " (" $9 " MiB/s)" }
      goal = $10 == "-" ? "" : "  goal " $10 ": " $11
      printf "  %-28s ours %-26s %-26s %-24s ours/peer %.3f%s\n", $2, ours, $5, peer, $7, goal
    }' <<<"$line"
}

LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
STARTED="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
printf 'Engine benchmarks, %s; %s cores; load average before: %s; best of %s runs after one warm-up\n' \
  "$STARTED" "$(nproc)" "$LOAD_BEFORE" "$RUNS"

# ---- 1. verification plan ------------------------------------------------------

# make_client <subject>: the 2 GiB client folder of the plan and release
# subjects, made once; writes the file list for xargs to $TMP/client.list.
make_client() {
  local subject=$1 gen
  if [ ! -f "$DATA/client.tsv" ] || [ ! -d "$DATA/client" ]; then
    note "making the client folder (first run only) ..."
    rm -rf "$DATA/client" "$DATA/client.tmp" "$DATA/client.tsv.tmp"
    measure gen "$subject" "making the client folder" \
      "$BIN/bench_gen" client "$DATA/client.tmp" "$DATA/client.tsv.tmp" $((2 * GIB)) || return 1
    mv "$DATA/client.tmp" "$DATA/client"
    mv "$DATA/client.tsv.tmp" "$DATA/client.tsv"
  fi
  # The same files in the same order for everyone, NUL-separated for xargs.
  cut -f1 "$DATA/client.tsv" | tr '\n' '\0' >"$TMP/client.list"
}

bench_plan() {
  local subject=plan ours sums dgst bytes files
  section "Plan: PlanWithContext over a client folder vs sha256sum and openssl dgst -sha256 (warm cache)"
  need $subject sha256sum openssl xargs || return 0
  make_client $subject || return 0

  measure ours $subject PlanWithContext "$BIN/bench_plan" "$DATA/client" "$DATA/client.tsv" "$RUNS" || return 0
  bytes=$(field bytes "$ours")
  files=$(field files "$ours")
  note "$(human_bytes "$bytes") in $files files"
  measure sums $subject sha256sum "$BIN/bench_run" --runs "$RUNS" -- \
    "cd '$DATA/client' && xargs -0 -a '$TMP/client.list' sha256sum >/dev/null" || return 0
  measure dgst $subject "openssl dgst" "$BIN/bench_run" --runs "$RUNS" -- \
    "cd '$DATA/client' && xargs -0 -a '$TMP/client.list' openssl dgst -sha256 >/dev/null" || return 0

  row $subject "plan vs sha256sum" s "$bytes" "$(field best_s "$ours")" "sha256sum" "$(field best_s "$sums")" -
  row $subject "plan vs openssl dgst" s "$bytes" "$(field best_s "$ours")" "openssl dgst -sha256" \
    "$(field best_s "$dgst")" "ratio <= 1"
}

# ---- 2. mirror download ----------------------------------------------------------

# start_nginx <root>: a foreground nginx serving <root> on a free loopback port,
# configured from a temporary folder. Sets NGINX_PID and NGINX_PORT.
start_nginx() {
  local root=$1 bin w _attempt _i
  bin="$(command -v nginx || true)"
  [ -n "$bin" ] || bin=/usr/sbin/nginx
  [ -x "$bin" ] || return 1
  w="$TMP/nginx"
  mkdir -p "$w"
  for _attempt in 1 2 3 4 5; do
    NGINX_PORT=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    if (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null; then continue; fi  # taken
    cat >"$w/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $w/nginx.pid;
error_log $w/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  default_type application/octet-stream;
  client_body_temp_path $w/body;
  proxy_temp_path $w/proxy;
  fastcgi_temp_path $w/fastcgi;
  uwsgi_temp_path $w/uwsgi;
  scgi_temp_path $w/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $root;
    location / { }
  }
}
EOF
    "$bin" -p "$w" -e "$w/error.log" -c "$w/nginx.conf" </dev/null >/dev/null 2>&1 &
    NGINX_PID=$!
    for _i in $(seq 200); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$NGINX_PORT") 2>/dev/null; then return 0; fi
      if ! kill -0 "$NGINX_PID" 2>/dev/null; then break; fi
      sleep 0.025
    done
    stop_nginx
  done
  return 1
}

bench_download() {
  local subject=download ours plain verified size sha url out gen
  section "Download: DownloadFile (verified) from a local nginx vs curl -o and curl -o + sha256sum"
  need $subject curl sha256sum || return 0
  if [ ! -f "$DATA/mirror/blob.meta" ]; then
    note "making the 1 GiB file (first run only) ..."
    mkdir -p "$DATA/mirror"
    rm -f "$DATA/mirror/blob.bin"
    measure gen $subject "making the file" "$BIN/bench_gen" blob "$DATA/mirror/blob.bin" "$GIB" || return 0
    printf '%s\n' "$gen" >"$DATA/mirror/blob.meta.tmp"
    mv "$DATA/mirror/blob.meta.tmp" "$DATA/mirror/blob.meta"
  fi
  size=$(field size "$(cat "$DATA/mirror/blob.meta")")
  sha=$(field sha256 "$(cat "$DATA/mirror/blob.meta")")
  if ! start_nginx "$DATA/mirror"; then
    skip $subject "nginx is not installed or did not start"
    return 0
  fi
  url="http://127.0.0.1:$NGINX_PORT/blob.bin"
  note "$(human_bytes "$size") from $url"
  out="$TMP/download"
  mkdir -p "$out"

  measure ours $subject DownloadFile "$BIN/bench_download" "$url" "$size" "$sha" "$out" "$RUNS" || { stop_nginx; return 0; }
  measure plain $subject "curl -o" "$BIN/bench_run" --runs "$RUNS" --before "rm -f '$out/curl.bin'; sync" -- \
    "curl -sSf -o '$out/curl.bin' '$url'" || { stop_nginx; return 0; }
  measure verified $subject "curl -o + sha256sum" "$BIN/bench_run" --runs "$RUNS" \
    --before "rm -f '$out/curl.bin'; sync" -- \
    "curl -sSf -o '$out/curl.bin' '$url' && echo '$sha  $out/curl.bin' | sha256sum -c --status" || { stop_nginx; return 0; }
  stop_nginx
  rm -rf "$out"

  row $subject "download vs curl" s "$size" "$(field best_s "$ours")" "curl -o" "$(field best_s "$plain")" \
    "ratio <= 1.2"
  row $subject "download vs curl+sha256sum" s "$size" "$(field best_s "$ours")" "curl -o + sha256sum" \
    "$(field best_s "$verified")" "ratio < 1"
}

# ---- 3. zip extraction -----------------------------------------------------------

bench_extract() {
  local subject=extract ours uz bt zipbytes src gen
  section "Extract: ExtractZipWithContext of a deflate archive vs unzip -o and bsdtar -x"
  need $subject zip unzip bsdtar || return 0
  if [ ! -f "$DATA/archive.zip" ]; then
    note "making the archive with zip (first run only) ..."
    src="$TMP/zipsrc"
    measure gen $subject "making the files to zip" "$BIN/bench_gen" mixed "$src" "$GIB" || return 0
    rm -f "$DATA/archive.tmp.zip"
    if ! (cd "$src" && zip -q -r "$DATA/archive.tmp.zip" .) 2>"$TMP/stderr"; then
      fail $subject "zip: $(tail -n 3 "$TMP/stderr" | tr '\n' ' ')"
      return 0
    fi
    mv "$DATA/archive.tmp.zip" "$DATA/archive.zip"
    rm -rf "$src"
  fi
  zipbytes=$(stat -c %s "$DATA/archive.zip")

  measure ours $subject ExtractZipWithContext "$BIN/bench_extract" "$DATA/archive.zip" "$TMP/x-ours" "$RUNS" ||
    return 0
  note "$(field files "$ours") files, $(human_bytes "$(field bytes "$ours")") unpacked from $(human_bytes "$zipbytes")"
  measure uz $subject "unzip" "$BIN/bench_run" --runs "$RUNS" \
    --before "rm -rf '$TMP/x-unzip' && mkdir -p '$TMP/x-unzip' && sync" -- \
    "unzip -o -q '$DATA/archive.zip' -d '$TMP/x-unzip'" || return 0
  # Same tree as unzip's, byte for byte.
  if ! diff -r -q "$TMP/x-ours" "$TMP/x-unzip" >"$TMP/diff" 2>&1; then
    fail $subject "our output differs from unzip's: $(head -n 3 "$TMP/diff" | tr '\n' ' ')"
    return 0
  fi
  rm -rf "$TMP/x-unzip"
  measure bt $subject "bsdtar" "$BIN/bench_run" --runs "$RUNS" \
    --before "rm -rf '$TMP/x-bsdtar' && mkdir -p '$TMP/x-bsdtar' && sync" -- \
    "bsdtar -x -f '$DATA/archive.zip' -C '$TMP/x-bsdtar'" || return 0
  rm -rf "$TMP/x-ours" "$TMP/x-bsdtar"

  row $subject "extract vs unzip" s "$(field bytes "$ours")" "$(field best_s "$ours")" "unzip -o -q" \
    "$(field best_s "$uz")" "ratio <= 1"
  row $subject "extract vs bsdtar" s "$(field bytes "$ours")" "$(field best_s "$ours")" "bsdtar -x" \
    "$(field best_s "$bt")" -
}

# ---- 4. manifest decoding --------------------------------------------------------

bench_decode() {
  local subject=decode ours ourmem py pymem ourcmd pycmd doc py_bin peak base ourx pyx entries gen
  section "Decode: manifest::Decode of a 100,000-entry manifest vs Python's json module"
  py_bin=/usr/bin/python3
  [ -x "$py_bin" ] || py_bin="$(command -v python3 || true)"
  if [ -z "$py_bin" ]; then
    skip $subject "python3 is not installed"
    return 0
  fi
  doc="$DATA/manifest-100k.json"
  if [ ! -f "$doc" ]; then
    measure gen $subject "making the manifest" "$BIN/bench_gen" manifest "$doc.tmp" 100000 || return 0
    mv "$doc.tmp" "$doc"
  fi
  # The peer: read the file, then time json.loads alone, as bench_decode does.
  cat >"$TMP/decode.py" <<'EOF'
import json, resource, sys, time
runs = int(sys.argv[2])
baseline = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
with open(sys.argv[1], encoding="utf-8") as f:
    text = f.read()
times = []
for _ in range(runs):
    start = time.perf_counter()
    doc = json.loads(text)
    times.append(time.perf_counter() - start)
    del doc  # freed after the clock stops, as in bench_decode
print("baseline_kib=%d best_s=%.6f runs_s=%s" % (baseline, min(times), ",".join("%.6f" % t for t in times)))
EOF
  local decode_runs=$((RUNS + 2))
  measure ours $subject "Decode" "$BIN/bench_decode" "$doc" "$decode_runs" || return 0
  entries=$(field entries "$ours")
  note "$(human_bytes "$(field bytes "$ours")"), $entries entries; python: $py_bin ($("$py_bin" -V 2>&1))"
  measure py $subject "python json.loads" "$py_bin" "$TMP/decode.py" "$doc" "$decode_runs" || return 0
  row $subject "decode only" s "$(field bytes "$ours")" "$(field best_s "$ours")" "python3 json.loads" \
    "$(field best_s "$py")" "ratio < 1"

  # Whole commands, start-up and reading included.
  measure ourcmd $subject "bench_decode command" "$BIN/bench_run" --runs "$RUNS" -- "'$BIN/bench_decode' '$doc' 1 >/dev/null" ||
    return 0
  measure pycmd $subject "python one-liner" "$BIN/bench_run" --runs "$RUNS" -- \
    "'$py_bin' -c 'import json,sys; json.load(open(sys.argv[1]))' '$doc'" || return 0
  row $subject "whole command" s "$(field bytes "$ours")" "$(field best_s "$ourcmd")" "python3 -c json.load" \
    "$(field best_s "$pycmd")" -

  # Peak memory: peak resident set of a one-decode process (time -f %M) minus
  # the same process's peak just before it opened the file (getrusage), over
  # the document's size. Both include the document text held in memory.
  if [ -x /usr/bin/time ]; then
    measure ourmem $subject "Decode memory" /usr/bin/time -f 'peak_kib=%M' -o "$TMP/time.ours" \
      "$BIN/bench_decode" "$doc" 1 || return 0
    measure pymem $subject "python memory" /usr/bin/time -f 'peak_kib=%M' -o "$TMP/time.py" \
      "$py_bin" "$TMP/decode.py" "$doc" 1 || return 0
    peak=$(field peak_kib "$(cat "$TMP/time.ours")")
    base=$(field baseline_kib "$ourmem")
    ourx=$(awk -v p="$peak" -v b="$base" -v d="$(field bytes "$ours")" 'BEGIN { printf "%.6f", (p - b) * 1024 / d }')
    note "ours: peak $peak KiB - baseline $base KiB"
    peak=$(field peak_kib "$(cat "$TMP/time.py")")
    base=$(field baseline_kib "$pymem")
    pyx=$(awk -v p="$peak" -v b="$base" -v d="$(field bytes "$ours")" 'BEGIN { printf "%.6f", (p - b) * 1024 / d }')
    note "python: peak $peak KiB - baseline $base KiB"
    row $subject "peak memory / document" "x" - "$ourx" "python3 json.loads" "$pyx" "ours <= 3"
  else
    skip "$subject memory" "/usr/bin/time is not installed (Debian package time)"
  fi
}

# getState runs on the UI thread several times a second: its peer is the time
# of one 60 Hz frame, which it must stay far below.
bench_getstate() {
  local subject=getstate out frame_ms=16.667
  section "getState: snapshot with 240 log lines and a 100,000-entry file index, JSON included"
  measure out $subject "getState" "$BIN/bench_getstate" "$TMP/getstate" 2000 || return 0
  local median p99 bytes
  median=$(awk -v u="$(printf '%s\n' "$out" | awk '/getstate_median_us/ {print $2}')" 'BEGIN { printf "%.6f", u / 1000 }')
  p99=$(awk -v u="$(printf '%s\n' "$out" | awk '/getstate_p99_us/ {print $2}')" 'BEGIN { printf "%.6f", u / 1000 }')
  bytes=$(printf '%s\n' "$out" | awk '/getstate_bytes/ {print $2}')
  row $subject "median per call" ms - "$median" "one 60 Hz frame" "$frame_ms" "ratio <= 0.1"
  row $subject "99th percentile per call" ms - "$p99" "one 60 Hz frame" "$frame_ms" "ratio <= 0.1"
  note "snapshot size: $bytes bytes of JSON"
}

# ---- 6. release generation -------------------------------------------------------

# What a publisher would script otherwise: sha256sum over every client file.
# Ours writes the whole manifest (sizes, digests, URLs) of the same folder; the
# files are not copied (--no-files), as the peer copies nothing either.
bench_release() {
  local subject=release ours sums bytes files
  section "Release: morvik-release generate --no-files over the client folder vs sha256sum (warm cache)"
  need $subject sha256sum xargs python3 || return 0
  if [ ! -x "$RELEASE_BIN" ]; then
    skip $subject "$RELEASE_BIN is not built"
    return 0
  fi
  make_client $subject || return 0
  files=$(wc -l <"$DATA/client.tsv")
  bytes=$(awk -F'\t' '{ s += $2 } END { printf "%d", s }' "$DATA/client.tsv")
  note "$(human_bytes "$bytes") in $files files, $(nproc) cores"
  measure ours $subject "morvik-release generate" "$BIN/bench_run" --runs "$RUNS" --before "rm -rf '$TMP/release'" -- \
    "'$RELEASE_BIN' generate --client '$DATA/client' --out '$TMP/release' --version 1 \
     --mirror http://127.0.0.1/bench --no-files --generated-at 2024-05-17T10:20:30Z >/dev/null" || return 0
  # The manifest must hold what the folder holds, or the figure means nothing.
  if ! python3 - "$TMP/release/manifest.json" "$DATA/client.tsv" >"$TMP/check" 2>&1 <<'EOF'
import json, sys
m = json.load(open(sys.argv[1]))
want = {}
for line in open(sys.argv[2]):
    path, size, sha = line.rstrip("\n").split("\t")
    want[path] = (int(size), sha)
got = {f["path"]: (f["size"], f["sha256"]) for f in m["client"]["files"]}
sys.exit(0 if got == want else "manifest differs from the folder's own index")
EOF
  then
    fail $subject "$(tail -n 3 "$TMP/check" | tr '\n' ' ')"
    return 0
  fi
  measure sums $subject sha256sum "$BIN/bench_run" --runs "$RUNS" -- \
    "cd '$DATA/client' && xargs -0 -a '$TMP/client.list' sha256sum >/dev/null" || return 0
  row $subject "generate vs sha256sum" s "$bytes" "$(field best_s "$ours")" "sha256sum" "$(field best_s "$sums")" \
    "ratio <= 0.334"
}

for subject in plan download extract decode getstate release; do
  case ",$ONLY," in *",$subject,"*) "bench_$subject" ;; esac
done

# ---- summary ---------------------------------------------------------------------

LOAD_AFTER="$(cut -d' ' -f1-3 /proc/loadavg)"
section "Summary (ratio = ours / peer; below 1 is better for us)"
awk -F'\t' 'NR == 1 { next } {
    unit = $3 == "s" ? " s" : " " $3
    printf "  %-9s %-28s %12.3f%-2s %-22s %12.3f%-2s %8.3f  %s\n", $1, $2, $4, unit, $5, $6, unit, $7, \
      ($10 == "-" ? "" : "goal " $10 ": " $11)
  }' "$TSV"
note "load average before: $LOAD_BEFORE, after: $LOAD_AFTER ($(nproc) cores)"
for s in ${SKIPPED[@]+"${SKIPPED[@]}"}; do note "skipped: $s"; done
for f in ${FAILED[@]+"${FAILED[@]}"}; do note "FAILED: $f"; done

json_str() { printf '"%s"' "$(printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g' | tr '\n\t' '  ')"; }
json_list() {
  local first=1 x
  printf '['
  for x in "$@"; do
    [ $first -eq 1 ] || printf ', '
    first=0
    json_str "$x"
  done
  printf ']'
}
{
  printf '{\n  "started": %s,\n  "cores": %s,\n  "runs": %s,\n' "$(json_str "$STARTED")" "$(nproc)" "$RUNS"
  printf '  "load_before": %s,\n  "load_after": %s,\n' "$(json_str "$LOAD_BEFORE")" "$(json_str "$LOAD_AFTER")"
  printf '  "results": [\n'
  awk -F'\t' 'function s(x) { gsub(/\\/, "\\\\", x); gsub(/"/, "\\\"", x); return "\"" x "\"" }
    function n(x) { return x == "-" ? "null" : x }
    NR == 1 { next }
    {
      printf "%s    {\"subject\": %s, \"measure\": %s, \"unit\": %s, \"ours\": %s, \"peer\": %s, \"peer_value\": %s, " \
        "\"ratio\": %s, \"ours_mib_s\": %s, \"peer_mib_s\": %s, \"goal\": %s, \"verdict\": %s}", \
        (NR > 2 ? ",\n" : ""), s($1), s($2), s($3), $4, s($5), $6, $7, n($8), n($9), \
        ($10 == "-" ? "null" : s($10)), ($11 == "-" ? "null" : s($11))
    }
    END { if (NR > 1) printf "\n" }' "$TSV"
  printf '  ],\n  "skipped": %s,\n' "$(json_list ${SKIPPED[@]+"${SKIPPED[@]}"})"
  printf '  "failed": %s\n}\n' "$(json_list ${FAILED[@]+"${FAILED[@]}"})"
} >"$JSON"
note "results: $TSV, $JSON"

if [ ${#FAILED[@]} -gt 0 ]; then exit 1; fi
