#!/usr/bin/env bash
# Runs the README's five-minute round trip as a reader would paste it: from a folder that
# looks like the top of the repository after scripts/demo, with a /tmp of its own (the
# block writes /tmp/orvia and /tmp/hello), and checks that the query answers the plug-in.
# Usage: readme-round-trip.sh BUILD_DIR SOURCE_DIR  (run inside private-mount-namespace)
set -euo pipefail
build_dir=$(readlink -f "$1")
source_dir=$(readlink -f "$2")

fail() { echo "FAIL: $*" >&2; exit 1; }

if [ -z "${ORVIA_PRIVATE_MOUNT_NAMESPACE:-}" ] ||
  [ "$(readlink /proc/self/ns/mnt)" != "$ORVIA_PRIVATE_MOUNT_NAMESPACE" ]; then
  fail "not inside its own mount namespace: run it through private-mount-namespace"
fi
mount -t tmpfs -o mode=1777 orvia-round-trip /tmp || fail "cannot mount a private /tmp"

top=/tmp/top
mkdir -p "$top"
ln -s "$build_dir" "$top/build"
ln -s "$source_dir/scripts" "$top/scripts"
python3 - "$source_dir/README.md" >"$top/round-trip.sh" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
start = text.index("## Five minutes")
begin = text.index("```sh\n", start) + len("```sh\n")
print(text[begin:text.index("```", begin)])
PY
[ -s "$top/round-trip.sh" ] || fail "no round trip in the README"

(cd "$top" && bash "$top/round-trip.sh") >"$top/out.log" 2>&1 || { cat "$top/out.log"; fail "the round trip failed"; }
grep -q '"name": "Hello Layout"' "$top/out.log" || { cat "$top/out.log"; fail "list.php did not answer Hello Layout"; }
grep -q '^summary: .* 0 failures$' "$top/out.log" || { cat "$top/out.log"; fail "the publication had failures"; }
echo "the README's round trip works"
