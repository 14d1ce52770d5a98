#!/bin/sh
# Sample upload command for kxlog monitor --on-file: sends each finished log
# or dump file to an HTTP(S) store with curl --upload-file (a PUT).
#
#   kxlog monitor --on-file /opt/wendrix/bin/kxlog-upload.sh https://store.example.net/wendrix/
#
# kxlog calls it as: kxlog-upload.sh BASE_URL PATH KIND MODE (kind 1 log, 2
# dump; mode as the monitor reported it). The file goes to
# BASE_URL/HOST/KIND-NAME, HOST being this machine's name. Settings, from
# the monitor's environment:
#   KXLOG_UPLOAD_NETRC      netrc file with the store's user and password
#                           (never on the command line, where ps shows it)
#   KXLOG_UPLOAD_CACERT     CA bundle that signs the store's certificate
#   KXLOG_UPLOAD_ALLOW_HTTP 1: also plain http:// (only for a store on this
#                           machine or in a test); https:// otherwise
#   KXLOG_UPLOAD_TIMEOUT    seconds for one upload (default 60); keep it
#                           below kxlog's --on-file-timeout
# Exit code 0 when the store accepted the file; kxlog logs any other.
set -eu

if [ $# -ne 4 ]; then
    echo "usage: kxlog-upload.sh BASE_URL PATH KIND MODE" >&2
    exit 2
fi
base=$1 path=$2 kind=$3 mode=$4

case $base in
    https://*) proto='=https' ;;
    http://*) [ "${KXLOG_UPLOAD_ALLOW_HTTP:-0}" = 1 ] || { echo "kxlog-upload: refusing plain http (KXLOG_UPLOAD_ALLOW_HTTP=1 allows it)" >&2; exit 2; }
              proto='=http,https' ;;
    *) echo "kxlog-upload: BASE_URL must be https:// (or http://)" >&2; exit 2 ;;
esac
case $kind in
    1) what=log ;;
    2) what=dump ;;
    *) echo "kxlog-upload: unknown kind $kind" >&2; exit 2 ;;
esac
[ -f "$path" ] || { echo "kxlog-upload: no such file: $path" >&2; exit 1; }

# Only letters, digits, '.', '_' and '-' go into the URL.
name=$(basename -- "$path" | tr -c 'A-Za-z0-9._\n-' '_')
host=$(hostname | tr -c 'A-Za-z0-9.\n-' '_')
case $base in */) ;; *) base=$base/ ;; esac
url=$base$host/$what-$name

set -- --fail --silent --show-error --proto "$proto" --max-time "${KXLOG_UPLOAD_TIMEOUT:-60}" \
    --retry 2 --retry-delay 1 --upload-file "$path"
[ -n "${KXLOG_UPLOAD_NETRC:-}" ] && set -- "$@" --netrc-file "$KXLOG_UPLOAD_NETRC"
[ -n "${KXLOG_UPLOAD_CACERT:-}" ] && set -- "$@" --cacert "$KXLOG_UPLOAD_CACERT"
curl "$@" "$url"
echo "uploaded $path (mode $mode) to $url"
