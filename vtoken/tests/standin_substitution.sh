#!/bin/sh
# A program linked against the real libusb runs unchanged on the stand-in: a token prepared in
# a bus folder before the program starts is found, answers, and keeps what was written to it
# across a restart of the program. Deliverables carry no DT_RPATH that could override
# LD_LIBRARY_PATH.
# usage: standin_substitution.sh PROBE VTOKENCTL STANDIN_DIR PROFILE_DIR
set -eu
probe=$1
ctl=$2
usbdir=$3
profiles=$4
state=$(mktemp -d /tmp/vusb-state-XXXXXX)
trap 'rm -rf "$state"' EXIT INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

readelf -d "$probe" | grep -q 'NEEDED.*\[libusb-1.0.so.0\]' || fail "probe does not need libusb-1.0.so.0"
for f in "$usbdir/libusb-1.0.so.0" "$ctl"; do
  if readelf -d "$f" | grep -q '(RPATH)'; then fail "$f carries DT_RPATH"; fi
done
readelf -d "$usbdir/libusb-1.0.so.0" | grep -q 'SONAME.*\[libusb-1.0.so.0\]' || fail "wrong soname"

run() { LD_LIBRARY_PATH="$usbdir" VUSB_STATE="$state" "$probe" "$@"; }

set +e
run info >/dev/null 2>&1
rc=$?
set -e
[ "$rc" -eq 3 ] || fail "an empty bus should show no token (status $rc)"

"$ctl" --state "$state" plug id=k1 transport=hid bus=2 ports=1.3 pid=0101 profile="$profiles/standard-5277-aes.profile"
out=$(run info)
echo "$out"
echo "$out" | grep -q '^name=2f91-0101-2-[0-9]*-3-1\.3 serial=5277000000000001$' || fail "info: $out"

run write C0FFEE01
out=$(run read 4)
[ "$out" = "C0FFEE01" ] || fail "state did not survive a restart: $out"

"$ctl" --state "$state" list | grep -q '^id=k1 plugged=1 transport=hid$' || fail "offline list"
"$ctl" --state "$state" unplug id=k1
set +e
run info >/dev/null 2>&1
rc=$?
set -e
[ "$rc" -eq 3 ] || fail "an unplugged token is still on the bus (status $rc)"
echo "stand-in substitution: ok"
