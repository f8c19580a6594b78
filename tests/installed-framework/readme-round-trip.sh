#!/usr/bin/env bash
# Runs the README's five-minute round trip as a reader would paste it: from a folder that
# looks like the top of the repository after scripts/demo, and checks that the query answers
# the plug-in. The block's folders under /tmp (/tmp/orvia, /tmp/hello) move into a work
# folder of this run, so that runs side by side, or a reader's own, never meet.
# Usage: readme-round-trip.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build_dir=$(readlink -f "$1")
source_dir=$(readlink -f "$2")

fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
top=$work/top
mkdir -p "$top"
ln -s "$build_dir" "$top/build"
ln -s "$source_dir/scripts" "$top/scripts"
# Debian's interpreter: the one on PATH may be a version manager's shim.
/usr/bin/python3 - "$source_dir/README.md" "$work" >"$top/round-trip.sh" <<'PY'
import sys
text = open(sys.argv[1], encoding="utf-8").read()
start = text.index("## Five minutes")
begin = text.index("```sh\n", start) + len("```sh\n")
block = text[begin:text.index("```", begin)]
assert "/tmp/orvia" in block and "/tmp/hello" in block, "the round trip no longer uses /tmp/orvia and /tmp/hello"
print(block.replace("/tmp/orvia", sys.argv[2] + "/orvia").replace("/tmp/hello", sys.argv[2] + "/hello"))
PY
[ -s "$top/round-trip.sh" ] || fail "no round trip in the README"

(cd "$top" && bash "$top/round-trip.sh") >"$work/out.log" 2>&1 || { cat "$work/out.log"; fail "the round trip failed"; }
grep -q '"name": "Hello Layout"' "$work/out.log" || { cat "$work/out.log"; fail "list.php did not answer Hello Layout"; }
grep -q '^summary: .* 0 failures$' "$work/out.log" || { cat "$work/out.log"; fail "the publication had failures"; }
echo "the README's round trip works"
