#!/usr/bin/env bash
# Every file of the built page comes back byte for byte from the packed
# blob by its record (offset, stored size), through the brotli tool and
# sha256sum, and the records name exactly the files the build wrote.
#   embedded_bytes.sh <page_files.tsv> <page.bin> <built page folder>
set -euo pipefail
table="$1" blob="$2" dist="$3"
command -v brotli >/dev/null || { echo "no brotli tool (bash scripts/setup installs it)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
while IFS=$'\t' read -r path offset stored size; do
  dd if="$blob" of="$work/stored" bs=64K iflag=skip_bytes,count_bytes skip="$offset" count="$stored" status=none
  brotli -d -c "$work/stored" >"$work/plain"
  want="$(sha256sum <"$dist$path" | cut -d' ' -f1)"
  got="$(sha256sum <"$work/plain" | cut -d' ' -f1)"
  if [[ "$want" != "$got" || "$(stat -c %s "$work/plain")" != "$size" ]]; then
    echo "$path: differs from the built file" >&2
    fail=1
  fi
done <"$table"
diff <(cut -f1 "$table" | sort) <(cd "$dist" && find . -type f ! -path './.vite/*' | sed 's#^\.##' | sort) ||
  { echo "the records and the built files differ" >&2; fail=1; }
[[ "$(cut -f1 "$table" | wc -l)" -gt 0 ]] || { echo "no files recorded" >&2; fail=1; }
exit "$fail"
