#!/usr/bin/env bash
# Makes the flag pictures the Globe's pins show: one WebP per country code
# of the world grid, drawn from the flag-icons package's 4:3 SVGs, into
# web/public/flags (the page's static files, served as /flags/{code}.webp),
# with the package's licence beside them and a list of every file's
# SHA-256 that the tests hold the committed pictures to.
#
#   bash web/tools/make-flags.sh
#
# Run it again only to change the pictures (another package version, size
# or quality); commit what it writes. Needs npm, rsvg-convert (librsvg2-bin)
# and cwebp (webp).
set -euo pipefail

version=7.5.0
integrity='sha512-kd+MNXviFIg5hijH766tt+3x76ele1AXlo4zDdCxIvqWZhKt4T83bOtxUOOMlTx/EcFdUMH5yvQgYlFh1EqqFg=='
# Twice the pin's 16 by 12 CSS pixels and more: a focused pin near the
# camera is drawn larger on a screen of up to 1.75 device pixels a pixel.
width=64
height=48
quality=85

web="$(cd "$(dirname "$0")/.." && pwd)"
world="$web/../core/album/data/places/world.json"
out="$web/public/flags"
manifest="$web/tools/flags.sha256"
for tool in npm node rsvg-convert cwebp sha256sum; do
  command -v "$tool" >/dev/null || { echo "make-flags: $tool is missing" >&2; exit 2; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack "flag-icons@$version" --silent >/dev/null)
tarball="$work/flag-icons-$version.tgz"
got="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [[ "$got" != "$integrity" ]]; then
  echo "make-flags: flag-icons $version is not the package these pictures were made from ($got)" >&2
  exit 1
fi
tar -xzf "$tarball" -C "$work"

mapfile -t codes < <(node -e '
  const w = JSON.parse(require("node:fs").readFileSync(process.argv[1], "utf8"));
  for (const c of w.countries) console.log(c.code);
' "$world")

rm -rf "$out"
mkdir -p "$out"
for code in "${codes[@]}"; do
  [[ "$code" =~ ^[a-z]{2}$ ]] || { echo "make-flags: country code '$code' is not two letters" >&2; exit 1; }
  svg="$work/package/flags/4x3/$code.svg"
  [[ -f "$svg" ]] || { echo "make-flags: flag-icons has no flag for '$code'" >&2; exit 1; }
  rsvg-convert -w "$width" -h "$height" -o "$work/$code.png" "$svg"
  cwebp -quiet -q "$quality" -m 6 -metadata none "$work/$code.png" -o "$out/$code.webp"
done
cp "$work/package/LICENSE" "$out/LICENSE.txt"
(cd "$out" && sha256sum -- *.webp LICENSE.txt) >"$manifest"
echo "make-flags: ${#codes[@]} flags in $out ($(du -sh "$out" | cut -f1))"
