#!/bin/sh
# Installs the build into a temporary prefix, builds the consumer example
# against it (CMake package and pkg-config file), runs it next to the
# installed monitor and checks that its lines reached the log file.
#
#   consumer_install_test.sh BUILD_DIR SOURCE_DIR
set -eu

build=$1
source=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/kx-install-test.XXXXXX")
monitor_pid=
cleanup() {
  if [ -n "$monitor_pid" ]; then kill -TERM "$monitor_pid" 2>/dev/null || true; wait "$monitor_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
for f in bin/kxlog bin/kxverify bin/kxhost include/kxlogex/ShareLogger/ShareLogClient.h \
         include/kxlogex/KXSafeCheck/KXPluginInterface.h lib/cmake/KXLogEx/KXLogExConfig.cmake \
         lib/cmake/KXLogEx/KXLogExConfigVersion.cmake lib/pkgconfig/kxlogex.pc; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
ls "$prefix"/lib/kxsafecheck/libKXSafeCheck.so.* >/dev/null 2>&1 || fail "plug-in not installed with its version"

# The consumer, through find_package(KXLogEx CONFIG REQUIRED).
cmake -S "$source/examples" -B "$tmp/build" -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/configure.log" 2>&1 \
  || { cat "$tmp/configure.log"; fail "configuring the example"; }
cmake --build "$tmp/build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "building the example"; }
# And through pkg-config.
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs kxlogex) || fail "pkg-config kxlogex"
# shellcheck disable=SC2086 # the flags are words
c++ -std=c++20 -o "$tmp/example_pc" "$source/examples/main.cpp" $flags || fail "building the example with pkg-config"

# A machine of its own: object root, temporary folder, registry and product folder.
export KXLOG_OBJECT_ROOT="$tmp/objects"
export TMPDIR="$tmp/tmp"
export KX_REGISTRY_FILE="$tmp/registry.ini"
mkdir -m 700 "$TMPDIR"
mkdir "$tmp/product" "$tmp/logs"
printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvarn\\Wendrix]\nInstallDir=%s\n' "$tmp/product" >"$KX_REGISTRY_FILE"
printf '[Default]\r\nSavePath=%s\r\n[Local]\r\nLogLevel=4\r\nFileSize=256\r\n' "$tmp/logs" >"$tmp/product/KXLogEx.ini"

"$prefix/bin/kxlog" monitor --dir "$tmp/product" >"$tmp/monitor.out" 2>&1 &
monitor_pid=$!
i=0
until grep -q "monitor started" "$tmp/monitor.out"; do
  i=$((i + 1)); [ $i -le 300 ] || { cat "$tmp/monitor.out"; fail "the monitor did not start"; }
  kill -0 "$monitor_pid" 2>/dev/null || { cat "$tmp/monitor.out"; fail "the monitor ended"; }
  sleep 0.1
done

tag=consumer-$$
"$tmp/build/kxlogex_example" "$tag" >/dev/null || fail "the example failed"
"$tmp/example_pc" "$tag-pc" >/dev/null || fail "the pkg-config example failed"

# Both runs' three lines in the log file (the monitor drains within about a second).
i=0
while :; do
  n=$(cat "$tmp"/logs/WendrixEnterprise_*.log 2>/dev/null | grep -c -- "$tag" || true)
  [ "$n" -ge 6 ] && break
  i=$((i + 1)); [ $i -le 600 ] || { ls -l "$tmp/logs"; cat "$tmp/monitor.out"; fail "found $n of 6 lines in the log file"; }
  sleep 0.1
done
grep -q -- "$tag: a warning with a number 42" "$tmp"/logs/WendrixEnterprise_*.log || fail "message text"
! grep -q -- "$tag: not wanted" "$tmp"/logs/WendrixEnterprise_*.log || fail "a DEBUG line was written"

# The installed kxlog reads them back.
shown=$("$prefix/bin/kxlog" show --logdir "$tmp/logs" --level 3 --grep "$tag" | grep -c -- "$tag" || true)
[ "$shown" -eq 4 ] || fail "kxlog show --level 3 printed $shown lines, not 4 (WARN and ERROR of both runs)"
echo "PASS"
