#!/bin/sh
# check_imports.sh BINARY STANDIN: every libusb_ symbol BINARY needs must be defined by STANDIN.
set -eu
binary=$1
standin=$2
needed=$(nm -D --undefined-only "$binary" | awk '{print $NF}' | sed 's/@.*//' | grep '^libusb_' | sort -u)
have=$(nm -D --defined-only "$standin" | awk '{print $NF}' | sed 's/@.*//' | sort -u)
if [ -z "$needed" ]; then
  echo "$binary imports no libusb_ function" >&2
  exit 1
fi
missing=$(printf '%s\n' "$needed" | while read -r s; do
  printf '%s\n' "$have" | grep -qx "$s" || echo "$s"
done)
if [ -n "$missing" ]; then
  echo "not exported by the stand-in:" >&2
  printf '%s\n' "$missing" >&2
  exit 1
fi
echo "all $(printf '%s\n' "$needed" | wc -l) libusb_ imports of $binary are exported"
