#!/bin/sh
# Packs a copy of the FacebookImport plug-in folder with depotBuild, unpacks
# its data archive elsewhere and imports orvia_facebook from the unpacked copy
# with a plain Python, as a client who downloaded the archive would.
#
# Usage: module-in-archive.sh DEPOTBUILD PLUGIN_FOLDER PYTHON EXPECTED_API_URL
set -eu
[ $# -eq 4 ] || { echo "usage: $0 DEPOTBUILD PLUGIN_FOLDER PYTHON EXPECTED_API_URL" >&2; exit 2; }
depotbuild=$1
folder=$2
python=$3
api_url=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/orvia-facebook-archive.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/in"
cp -a "$folder" "$work/in/FacebookImport"
if ! "$depotbuild" "$work/in" "$work/repo" >"$work/depotbuild.log" 2>&1; then
  cat "$work/depotbuild.log" >&2
  exit 1
fi
set -- "$work/repo/FacebookImport/"data-*.zip
[ -f "$1" ] || { echo "no data archive for FacebookImport" >&2; cat "$work/depotbuild.log" >&2; exit 1; }
"$python" -I -m zipfile -e "$1" "$work/unpacked"

module=$(find "$work/unpacked" -path '*/lib/orvia/python/orvia_facebook/__init__.py')
[ -n "$module" ] || { echo "the archive holds no lib/orvia/python/orvia_facebook" >&2; exit 1; }
find "$work/unpacked" -path '*/lib/orvia/libsocialgraph.so' | grep -q . ||
  { echo "the archive holds no lib/orvia/libsocialgraph.so" >&2; exit 1; }
cd "$work"
# -I: nothing of this machine's Python set-up helps the import.
"$python" -I -c '
import os, sys
sys.path.insert(0, sys.argv[1])
import orvia_facebook
assert os.path.dirname(orvia_facebook.__file__) == os.path.join(sys.argv[1], "orvia_facebook"), orvia_facebook.__file__
assert orvia_facebook.GRAPH_API_URL == sys.argv[2], orvia_facebook.GRAPH_API_URL
assert callable(orvia_facebook.importFacebookGraph) and callable(orvia_facebook.getTempDir)
print("imported", orvia_facebook.__file__)
' "$(dirname "$(dirname "$module")")" "$api_url"
