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

# The plug-in authors' guide: every C++ skeleton in it builds against the installed framework,
# and each registers the plug-ins the guide says.
guide=$here/../../docs/plugin-authors.md
mkdir -p "$work/skeletons"
python3 - "$guide" "$work/skeletons" <<'PY' || fail "extracting the guide's skeletons"
import re, sys
guide, out = sys.argv[1:]
blocks = re.findall(r"```cpp\n(.*?)```", open(guide, encoding="utf-8").read(), re.S)
assert blocks, "no C++ block in the guide"
with open(out + "/CMakeLists.txt", "w") as cmake:
    cmake.write("cmake_minimum_required(VERSION 3.16)\nproject(Skeletons LANGUAGES CXX)\n"
                "set(CMAKE_CXX_STANDARD 17)\nfind_package(Orvia 4.3 REQUIRED COMPONENTS Core)\n")
    for block in blocks:
        name = re.match(r"// (\w+)\.cpp\n", block).group(1)
        open(f"{out}/{name}.cpp", "w").write(block)
        cmake.write(f"orvia_add_plugin({name.lower()} FOLDER {name} SOURCES {name}.cpp)\n"
                    f"target_compile_options({name.lower()} PRIVATE -Wall -Wextra -Werror)\n")
PY
cmake -S "$work/skeletons" -B "$work/skeletons/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "configuring the guide's skeletons"; }
cmake --build "$work/skeletons/build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building the guide's skeletons"; }
"$prefix/bin/depotBuild" "$work/skeletons/build/plugins" "$work/skeleton-repository" >"$work/depotbuild.log" 2>&1 ||
  { cat "$work/depotbuild.log"; fail "installed depotBuild on the guide's skeletons"; }
python3 - "$work/skeleton-repository/server.xml" "$release" <<'PY' || fail "the guide's skeletons in server.xml"
import sys
import xml.etree.ElementTree as ET
path, release = sys.argv[1:]
entries = {p.get("name"): p for p in ET.parse(path).getroot().iter("plugin")}
expected = {"Degree Centrality": "Measure", "Ring": "Import", "Adjacency Export": "Export",
            "Hexagon": "Node shape", "Lasso Selection": "Interactor"}
assert {n: e.get("category") for n, e in entries.items()} == expected, sorted(entries)
assert all(e.get("orvia") == release for e in entries.values())
deps = [d.get("name") for d in entries["Adjacency Export"].iter("dependency")]
assert deps == ["Degree Centrality"], deps
PY
echo "outside plug-in and the guide's skeletons packaged by the installed depotBuild from $prefix"
