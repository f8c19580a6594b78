#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the outside plug-in beside this script
# against that prefix only, and packages it with the installed depotBuild.
# Usage: build-outside-plugin.sh BUILD_DIR VERSION
set -euo pipefail
build_dir=$1
version=$2
release=${version%.*}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }

core=$(find "$prefix" -name "liborvia-core.so.$version" | head -n 1)
[ -n "$core" ] || fail "liborvia-core.so.$version not installed"
libdir=$(dirname "${core#"$prefix"/}")
for file in bin/depotBuild bin/depotUpload lib/orvia/plugins/libsocialgraph.so \
  include/orv/Plugin.h include/orv/OrviaVersion.h include/orv/OrviaExportMacros.h \
  include/orv/PythonInterpreter.h include/orv/GlyphManager.h include/orv/InteractorLister.h \
  "$libdir/cmake/Orvia/OrviaConfig.cmake" "$libdir/cmake/Orvia/OrviaConfigVersion.cmake" \
  "$libdir/cmake/Orvia/OrviaPlugin.cmake"; do
  [ -e "$prefix/$file" ] || fail "$file not installed"
done
for lib in core gui ogl python; do
  soname=$(objdump -p "$prefix/$libdir/liborvia-$lib.so" | awk '$1 == "SONAME" { print $2 }')
  [ "$soname" = "liborvia-$lib.so.$release" ] || fail "liborvia-$lib.so has SONAME '$soname'"
done
# Hidden by default: the registry's entry point is exported, its internal bookkeeping is not.
exported=$(nm -D --defined-only -C "$prefix/$libdir/liborvia-core.so")
grep -q 'orv::PluginLister::registerPlugin' <<<"$exported" || fail "registerPlugin is not exported"
if grep -q 'orv::noteRegistration' <<<"$exported"; then fail "internal orv::noteRegistration is exported"; fi
# The installed tools use the installed libraries, not the build's.
resolved=$(ldd "$prefix/bin/depotBuild" | awk '$1 ~ /^liborvia-core/ { print $3 }')
[ "$(readlink -f "$resolved")" = "$(readlink -f "$core")" ] ||
  fail "installed depotBuild resolves liborvia-core.so as '$resolved'"

cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configuring the outside plug-in"; }
cmake --build "$work/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building the outside plug-in"; }

# orvia_add_plugin laid the plug-in folder out.
for file in Outside/lib/orvia/liboutsideplugin.so Outside/README.txt; do
  [ -f "$work/build/plugins/$file" ] || fail "orvia_add_plugin did not lay out $file"
done
"$prefix/bin/depotBuild" "$work/build/plugins" "$work/repository" >"$work/depotbuild.log" 2>&1 ||
  { cat "$work/depotbuild.log"; fail "installed depotBuild"; }
if grep -q "failed to load plugin" "$work/depotbuild.log"; then cat "$work/depotbuild.log"; fail "a load failed"; fi
[ -s "$work/repository/Outside/data-winx86.zip" ] || fail "no data archive for the outside plug-in"

python3 - "$work/repository/server.xml" "$version" "$release" <<'PY' || fail "server.xml"
import sys
import xml.etree.ElementTree as ET

path, version, release = sys.argv[1:]
root = ET.parse(path).getroot()
assert root.get("release") == version, ("catalogue release", root.get("release"))
entries = {p.get("name"): p for p in root.iter("plugin")}
assert set(entries) == {"Outside Layout", "Outside Base"}, sorted(entries)
layout = entries["Outside Layout"]
expected = {"path": "Outside", "category": "Layout", "author": "Outside Author",
            "release": "2.5.1", "orvia": release}
got = {key: layout.get(key) for key in expected}
assert got == expected, got
deps = [d.get("name") for d in layout.iter("dependency")]
assert deps == ["Outside Base"], deps
PY
echo "outside plug-in packaged by the installed depotBuild from $prefix"
