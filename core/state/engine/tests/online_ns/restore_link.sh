#!/usr/bin/env bash
# A restore that waits for a phone, run in a network namespace of its own
# whose veth end holds 198.51.100.1: the answer's link names that address
# and the family of the words, and its QR drawing, rendered by
# rsvg-convert and read back by zbarimg, gives exactly the link.
#   restore_link.sh RESTORE_LINK
set -euo pipefail
tool="$1"
skip() { echo "skipped: $*"; exit 77; }
# shellcheck source=/dev/null
source "$(dirname "$0")/../../../../../cmake/tests/netns.sh"
netns_require rsvg-convert zbarimg

id=$$
a="qorrsa$id" b="qorrsb$id"
work="$(mktemp -d)"
cleanup() {
  netns_remove "$a" "$b"
  rm -rf "$work"
}
trap cleanup EXIT
netns_pair "$a" "$b" "ra$id" "rb$id" 198.51.100.1/24 198.51.100.2/24

netns_exec "$a" "$tool" "$work" >"$work/out" 2>&1 || { cat "$work/out"; exit 1; }
cat "$work/out"
value() { sed -n "s/^$1 //p" "$work/out"; }
[[ "$(value state)" == waiting_for_phone ]] || { echo "not waiting for a phone"; exit 1; }
[[ "$(value id)" =~ ^rs_[0-9a-f]{1,4}$ ]] || { echo "restore id: $(value id)"; exit 1; }
grep -q "^addr 198\.51\.100\.1:[1-9][0-9]*$" "$work/out" || { echo "no 198.51.100.1 in the link"; exit 1; }
if grep "^addr " "$work/out" | grep -v "^addr 198\.51\.100\.1:"; then
  echo "the link names another address"; exit 1
fi
[[ -n "$(value family)" && "$(value family)" == "$(value words_family)" ]] ||
  { echo "the link names another family"; exit 1; }
[[ "$(value ended)" == yes ]] || { echo "the wait did not end"; exit 1; }

rsvg-convert -b white -w 600 "$work/qr.svg" -o "$work/qr.png"
read_back="$(zbarimg -q --raw "$work/qr.png")"
[[ "$read_back" == "$(value link)" ]] ||
  { echo "the QR code reads: $read_back"; echo "the link is:      $(value link)"; exit 1; }
echo "the QR code gives the link: ok"
