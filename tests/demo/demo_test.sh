#!/usr/bin/env bash
# Runs the headless demo and checks what it left on disk: the client downloaded
# byte for byte with a client marker, the demo game started in the client
# folder, a screenshot of each main state, and no process of the demo left.
#
#   demo_test.sh PYTHON RUN_DEMO_PY BUILD_DIR OUT_DIR
set -uo pipefail

python="$1" demo="$2" build="$3" out="$4"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

rm -rf "$out"
DEMO_HEADLESS=1 "$python" "$demo" --headless --build-dir "$build" --out "$out" 2>&1 | tee /dev/stderr >"$out.log"
rc=${PIPESTATUS[0]}
[ "$rc" -eq 0 ] || fail "the demo exited with $rc"

client="$out/client"
grep -q 'pressing «Играть»' "$out.log" || fail "the demo never reached «Играть»"
[ -f "$client/.morvik-client.json" ] || fail "no client marker in $client"
# Every published file arrived as it was published.
if ! diff -r -x .morvik-client.json -x _downloads -x demo-game-started.txt "$out/client-src" "$client" >&2; then
  fail "the downloaded client differs from the published one"
fi

record="$client/demo-game-started.txt"
want="MORVIK demo game started in $(realpath "$client")/bin"
if [ ! -f "$record" ]; then
  fail "the demo game did not run: $record is missing"
elif [ "$(tail -n 1 "$record")" != "$want" ]; then
  fail "the demo game ran elsewhere: '$(tail -n 1 "$record")', expected '$want'"
fi

for shot in 01-start 02-manifest-loaded 03-downloading 04-ready-to-play 05-after-play; do
  png="$out/screenshots/$shot.png"
  if [ ! -s "$png" ]; then
    fail "screenshot $png is missing"
  elif [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]; then
    fail "screenshot $png is not a PNG"
  fi
done

# Nothing the demo started is still running.
groups="$out/logs/process-groups.txt"
if [ ! -s "$groups" ]; then
  fail "the demo recorded no processes ($groups)"
else
  while read -r pgid name; do
    if kill -0 -- "-$pgid" 2>/dev/null; then
      fail "$name (process group $pgid) is still running"
      kill -KILL -- "-$pgid" 2>/dev/null
    fi
  done <"$groups"
fi

if [ "$failures" -ne 0 ]; then
  echo "demo check: $failures failure(s); logs in $out/logs" >&2
  exit 1
fi
echo "demo check: passed"
