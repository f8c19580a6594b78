#!/usr/bin/env bash
# Builds the Debian packages of a build and checks how they are split: six packages, each
# holding only its own files and depending only on what its files need, together holding
# exactly what `cmake --install` installs, and the tools running from the unpacked packages.
# Usage: check-debian-packages.sh BUILD_DIR VERSION
set -euo pipefail
build_dir=$1
version=$2
release=${version%.*}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build_dir" && cpack -G DEB -B "$work/debs") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }

runtime=liborvia$release
packages=("$runtime" liborvia-dev orvia-depotbuild orvia-depotupload orvia-socialgraph orvia-plugins)
for package in "${packages[@]}"; do
  deb=$(ls "$work/debs/${package}_${version}_"*.deb 2>/dev/null || true)
  [ -n "$deb" ] || fail "no package $package; built: $(ls "$work/debs")"
  dpkg-deb -f "$deb" Depends >"$work/$package.depends"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort >"$work/$package.files"
  [ -s "$work/$package.files" ] || fail "$package holds no file"
  grep -qx "usr/share/doc/$package/README.md" "$work/$package.files" || fail "$package has no usr/share/doc/$package/README.md"
  dpkg-deb -x "$deb" "$work/root"
done

depends_on() { tr ',' '\n' <"$work/$1.depends" | sed 's/^ *//; s/ .*//' | grep -qx "$2"; }
holds() { grep -Eq "$2" "$work/$1.files"; }

# What each package holds.
holds "$runtime" '^usr/lib/(.*/)?liborvia-core\.so\.'"$release"'$' || fail "$runtime lacks liborvia-core.so.$release"
holds "$runtime" '^usr/include/' && fail "$runtime holds headers"
holds "$runtime" '\.so$' && fail "$runtime holds a link name (it belongs to the -dev package)"
holds liborvia-dev '^usr/include/orv/Plugin\.h$' || fail "liborvia-dev lacks the headers"
holds liborvia-dev '^usr/lib/(.*/)?cmake/Orvia/OrviaPlugin\.cmake$' || fail "liborvia-dev lacks orvia_add_plugin"
holds liborvia-dev '^usr/lib/(.*/)?liborvia-core\.so$' || fail "liborvia-dev lacks the link name"
holds liborvia-dev '\.so\.[0-9]' && fail "liborvia-dev holds a shared object"
[ "$(grep -v '^usr/share/doc/' "$work/orvia-depotbuild.files")" = usr/bin/depotBuild ] ||
  fail "orvia-depotbuild holds $(tr '\n' ' ' <"$work/orvia-depotbuild.files")"
[ "$(grep -v '^usr/share/doc/' "$work/orvia-depotupload.files")" = usr/bin/depotUpload ] ||
  fail "orvia-depotupload holds $(tr '\n' ' ' <"$work/orvia-depotupload.files")"
[ "$(grep -v '^usr/share/doc/' "$work/orvia-plugins.files")" = usr/bin/orviaPlugins ] ||
  fail "orvia-plugins holds $(tr '\n' ' ' <"$work/orvia-plugins.files")"
holds "$runtime" '^usr/lib/(.*/)?liborvia-repository\.so\.'"$release"'$' || fail "$runtime lacks liborvia-repository.so.$release"
holds liborvia-dev '^usr/include/orv/PluginInstaller\.h$' || fail "liborvia-dev lacks the repository client's headers"
holds orvia-socialgraph '^usr/lib/orvia/plugins/libsocialgraph\.so$' || fail "orvia-socialgraph lacks the plug-in"
holds orvia-socialgraph '^usr/lib/orvia/plugins/python/orvia_facebook/__init__\.py$' ||
  fail "orvia-socialgraph lacks its Python module"

# What each package pulls in: QtWebKit only with the plug-in, the framework not with depotUpload.
for package in "$runtime" liborvia-dev orvia-depotbuild orvia-depotupload orvia-plugins; do
  depends_on "$package" libqt5webkit5 && fail "$package depends on libqt5webkit5: $(cat "$work/$package.depends")"
done
depends_on orvia-socialgraph libqt5webkit5 || fail "orvia-socialgraph does not depend on libqt5webkit5"
for package in liborvia-dev orvia-depotbuild orvia-socialgraph orvia-plugins; do
  depends_on "$package" "$runtime" || fail "$package does not depend on $runtime: $(cat "$work/$package.depends")"
done
depends_on orvia-depotupload "$runtime" && fail "orvia-depotupload depends on the framework"
depends_on liborvia-dev qtbase5-dev || fail "liborvia-dev does not depend on qtbase5-dev"

# No file in two packages, and together exactly what an install holds (documents aside).
cat "$work"/*.files | sort | uniq -d >"$work/twice"
[ ! -s "$work/twice" ] || fail "in two packages: $(tr '\n' ' ' <"$work/twice")"
cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }
(cd "$work/prefix" && find . -type f -o -type l) | sed 's|^\./||' | grep -v '^share/doc/' | sort >"$work/installed"
cat "$work"/*.files | grep -v '^usr/share/doc/' | sed 's|^usr/||' | sort >"$work/packaged"
diff "$work/installed" "$work/packaged" >"$work/difference" ||
  { cat "$work/difference"; fail "the packages do not hold what cmake --install installs (< installed, > packaged)"; }

# The tools run from the unpacked packages, finding the framework beside them.
"$work/root/usr/bin/depotBuild" --version >"$work/version.log" 2>&1 || { cat "$work/version.log"; fail "depotBuild --version"; }
grep -q "$version" "$work/version.log" || fail "depotBuild --version printed: $(cat "$work/version.log")"
"$work/root/usr/bin/depotUpload" --version >"$work/version.log" 2>&1 || { cat "$work/version.log"; fail "depotUpload --version"; }
grep -q "$version" "$work/version.log" || fail "depotUpload --version printed: $(cat "$work/version.log")"
"$work/root/usr/bin/orviaPlugins" --version >"$work/version.log" 2>&1 || { cat "$work/version.log"; fail "orviaPlugins --version"; }
grep -q "$version" "$work/version.log" || fail "orviaPlugins --version printed: $(cat "$work/version.log")"
echo "six packages, split as expected"
