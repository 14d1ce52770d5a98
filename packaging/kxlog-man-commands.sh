#!/bin/sh
# Writes a help2man include file with each kxlog subcommand's options (from
# its --help), so that kxlog.1 documents them.
#   kxlog-man-commands.sh KXLOG OUTPUT
set -eu
kxlog=$1
out=$2
{
  echo '[COMMANDS]'
  for cmd in monitor write key status reload tail show diag; do
    echo ".SS \"kxlog $cmd\""
    echo '.nf'
    "$kxlog" "$cmd" --help | sed -e 's/\\/\\e/g' -e 's/^\([.'"'"']\)/\\\&\1/'
    echo '.fi'
  done
} >"$out"
