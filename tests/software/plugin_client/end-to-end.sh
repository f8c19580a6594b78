#!/usr/bin/env bash
# depotBuild -> depotUpload --sign-key to the private Apache -> Varnish with the project's VCL
# -> orviaPlugins installs into a temporary plug-in folder, and the framework loads it. Then a
# second publisher signs the same site: both publishers' archives pass sha256sum -c and the
# signature verifies with minisign.
# Runs inside scripts/webdav-test-server. Usage: end-to-end.sh BIN_DIR PLUGIN_LIBRARY VCL
set -euo pipefail
bin=$1
library=$2
vcl=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -n "${WEBDAV_TEST_DOCROOT:-}" ] || fail "run through scripts/webdav-test-server"
work=$(mktemp -d)
varnish_pid=
cleanup() {
  if [ -n "$varnish_pid" ]; then kill "$varnish_pid" 2>/dev/null || true; wait "$varnish_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
domain=$WEBDAV_TEST_DOMAIN
site=http://www.$domain:6081

# The publisher's key, outside every repository folder.
minisign -G -W -p "$work/repository.pub" -s "$work/repository.key" >/dev/null

build() { # build NAME FOLDER: one plug-in folder, packed and signed locally
  mkdir -p "$work/in-$1/$2/lib/orvia"
  cp "$library" "$work/in-$1/$2/lib/orvia/"
  "$bin/depotBuild" --sign-key "$work/repository.key" "$work/in-$1" "$work/$1" >"$work/build-$1.log" 2>&1 ||
    { cat "$work/build-$1.log"; fail "depotBuild $1"; }
  sed -i "s|^// \$site_base_url = .*|\$site_base_url = '$site';|" "$work/$1/pluginserver-settings.php"
  minisign -Vm "$work/$1/SHA256SUMS" -p "$work/repository.pub" >/dev/null || fail "depotBuild's signature of $1"
}
publish() { # publish NAME
  (cd "$work/$1" && "$bin/depotUpload" --sign-key "$work/repository.key" --catalogue server.xml . "$domain" \
    "$WEBDAV_TEST_CREDENTIALS" /repo) >"$work/upload-$1.log" 2>&1 || { cat "$work/upload-$1.log"; fail "depotUpload $1"; }
  [ "$(tail -n 2 "$work/upload-$1.log" | head -n 1 | cut -d' ' -f1-2)" = "signed SHA256SUMS:" ] ||
    { cat "$work/upload-$1.log"; fail "SHA256SUMS.minisig was not the last file sent by $1"; }
}

install -d -o www-data -g www-data "$WEBDAV_TEST_DOCROOT/repo"
build first fixplugin
publish first

varnishd -F -a "127.0.0.1:6081" -f "$vcl" -n "$work/varnish" -s malloc,32m >"$work/varnish.log" 2>&1 &
varnish_pid=$!
for _ in $(seq 150); do
  curl -sf -o /dev/null "$site/repo/SHA256SUMS" && break
  sleep 0.1
done
curl -sf -o /dev/null "$site/repo/SHA256SUMS" || { cat "$work/varnish.log"; fail "Varnish does not answer"; }

client() { "$bin/orviaPlugins" --state "$work/state" --plugins "$work/plugins" "$@"; }
client add "$site/repo" --key "$work/repository.pub" >/dev/null
client list | grep -q "^Fixture Single@1.0" || fail "list: $(client list 2>&1)"
client install "Fixture Single" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install"; }
[ -f "$work/plugins/fixplugin/lib/orvia/$(basename "$library")" ] || fail "the plug-in's library is not installed"
client verify >/dev/null || fail "verify"
grep -q 'GET /repo/SHA256SUMS.minisig' "$WEBDAV_TEST_ACCESS_LOG" || fail "the client never asked for the signature"

# https:// with the certificate rules: the site's CA given with --ca-cert works, another CA does not.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/other-ca.key" -out "$work/other-ca.pem" -subj /CN=other \
  -days 1 2>/dev/null
"$bin/orviaPlugins" --state "$work/tls" add "https://www.$domain/repo" --key "$work/repository.pub" >/dev/null
"$bin/orviaPlugins" --state "$work/tls" --ca-cert "$WEBDAV_TEST_CA_CERT" list | grep -q "^Fixture Single@1.0" ||
  fail "https:// with --ca-cert"
if "$bin/orviaPlugins" --state "$work/tls" --ca-cert "$work/other-ca.pem" list >"$work/tls.log" 2>&1; then
  fail "https:// accepted a certificate that --ca-cert does not vouch for"
fi
grep -q "^orviaPlugins: https://www.$domain/repo/list.php" "$work/tls.log" || fail "no reason given: $(cat "$work/tls.log")"

# A second publisher on the same site, with its own plug-in folder.
build second otherplugin
publish second
cd "$WEBDAV_TEST_DOCROOT/repo"
sha256sum -c --quiet SHA256SUMS || fail "sha256sum -c on the site"
for line in ' fixplugin/data-' ' otherplugin/data-' ' server.xml$'; do
  grep -q "$line" SHA256SUMS || fail "SHA256SUMS lacks '$line': $(cat SHA256SUMS)"
done
minisign -Vm SHA256SUMS -p "$work/repository.pub" | grep -q 'serial=2' || fail "the second signature"

# A password-protected key: the password comes from standard input and lands nowhere.
password=correct-horse-$$
printf '%s\n%s\n' "$password" "$password" | minisign -G -p "$work/locked.pub" -s "$work/locked.key" >/dev/null
printf '%s\n' "$password" | "$bin/depotBuild" --sign-key "$work/locked.key" "$work/in-first" "$work/locked" \
  >"$work/locked.log" 2>&1 || { cat "$work/locked.log"; fail "depotBuild with a protected key"; }
minisign -Vm "$work/locked/SHA256SUMS" -p "$work/locked.pub" >/dev/null || fail "the protected key's signature"
if grep -rqF "$password" "$work/locked" "$work/locked.log"; then fail "the password was written down"; fi
if grep -rqF "$(tail -n 1 "$work/locked.key")" "$work/locked" "$work/locked.log"; then fail "the secret key was copied"; fi
printf 'wrong\n' | "$bin/depotBuild" --sign-key "$work/locked.key" "$work/in-first" "$work/wrong" >"$work/wrong.log" 2>&1 &&
  fail "depotBuild signed with a wrong password"
grep -q "wrong password" "$work/wrong.log" || fail "no reason for the refused key: $(cat "$work/wrong.log")"
echo "end to end: signed, published, installed and loaded"
