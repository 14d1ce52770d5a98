#!/bin/sh
# Serves the status-check plug-in from a demo state under .run/ in the
# foreground: a key pair, an enterprise file and a status file, made on the
# first run and reused afterwards. Ctrl-C stops the host.
#
# Settings (environment): BUILD (build folder, default "build"),
# KX_RUN_LISTEN (default 127.0.0.1:8080), KX_RUN_DIR (default .run).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
listen=${KX_RUN_LISTEN:-127.0.0.1:8080}
state=${KX_RUN_DIR:-$root/.run}
case $state in /*) ;; *) state=$root/$state ;; esac

host_bin=$build/bin/kxhost
plugin=$build/lib/libKXSafeCheck.so
verify_bin=$build/bin/kxverify
for f in "$host_bin" "$plugin" "$verify_bin"; do
  [ -e "$f" ] || { echo "run-demo: $f is missing; build first (make build)" >&2; exit 1; }
done

keys=$state/keys
appdata=$state/appdata
data=$appdata/Halvarn/ReduDiriro
mkdir -p "$keys" "$data"

# The private key must stay readable by its owner only, or the plug-in refuses it.
if [ ! -s "$keys/private.pem" ]; then
  echo "run-demo: making a fresh RSA-1024 key pair in $keys"
  (umask 077 && openssl genrsa -traditional -out "$keys/private.pem.tmp" 1024 2>/dev/null)
  mv "$keys/private.pem.tmp" "$keys/private.pem"
  rm -f "$keys/public.pem"
fi
chmod 600 "$keys/private.pem"
if [ ! -s "$keys/public.pem" ]; then
  openssl rsa -in "$keys/private.pem" -pubout -out "$keys/public.pem" 2>/dev/null
fi

if [ ! -s "$data/Enterprise_GlobalMgr.db" ]; then
  mid=$(openssl rand -hex 16 | tr a-f A-F)
  printf '[enterprise]\nmid=%s\n' "$mid" > "$data/Enterprise_GlobalMgr.db"
fi
if [ ! -s "$data/KXNetworkMgr.ini" ]; then
  printf '[SafeStatus]\nUnFixed=0\nScanTime=%s\n' "$(date +%s)" > "$data/KXNetworkMgr.ini"
fi

port=${listen##*:}
addr=${listen%:*}
url=http://$addr:$port
rand=12345
check="$url/safe/check?rand=$rand&callback=cb"
# The page takes the public key as a data: URL in ?key=, so it verifies the
# report without a paste; the key's Base64 is escaped for a query value.
key_url="data:application/x-pem-file;base64,$(base64 -w0 < "$keys/public.pem" | sed 's/+/%2B/g; s|/|%2F|g; s/=/%3D/g')"
page="file://$root/demo/check.html?host=$url&key=$key_url"
# chromium will not run as root with its sandbox on.
sandbox=
[ "$(id -u)" != 0 ] || sandbox=" --no-sandbox"

cat <<INFO
demo state:   $state (mid $(sed -n 's/^mid=//p' "$data/Enterprise_GlobalMgr.db"))
serving:      $url/safe/check
try:          curl -s '$check'
verify:       curl -s '$check' | $verify_bin --public-key $keys/public.pem --rand $rand
demo page:    open this in a browser (it carries the public key below):
              $page
              from a terminal:
              chromium --headless --disable-gpu$sandbox --virtual-time-budget=10000 --dump-dom '$page' | grep 'id="result"'
public key:   $keys/public.pem (paste it into the page's key box when opening the page without ?key=)
INFO
cat "$keys/public.pem"
cat <<INFO
stop:         Ctrl-C
INFO

export KX_COMMON_APPDATA="$appdata"
export KXSAFECHECK_PRIVATE_KEY_FILE="$keys/private.pem"
exec "$host_bin" --listen "$listen" --plugin "$plugin"
