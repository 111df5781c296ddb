#!/usr/bin/env bash
# A delete-here job of 500 photos on qor-api-test-host, killed with SIGKILL
# while it runs (each move to the Trash is held a little, so that the kill
# lands between a move and its index write), then the host started again on
# the same folder: every photo is in its place or in the Trash, and none whose
# file went to the Trash has a present file row or a path. The same job then
# runs to its end; trash-list (trash-cli) names every moved file's original path, b3sum
# of each Trash copy is its photo's hash, and sqlite3 shows the photos in
# status 4 with no file rows left. A body of 16 MiB and one byte is 413.
# Before the job, curl checks the lookup's pages, unknown hashes, modes and
# the extra-copy summary on the same 500 photos.
set -euo pipefail
host_bin=$1
for tool in curl jq b3sum sqlite3 trash-list head bc; do
  command -v "$tool" >/dev/null || { echo "no $tool"; exit 77; }
done

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
lib=$tmp/Photos
count=500
mkdir -p "$lib/Sam" "$tmp/desc" "$tmp/home"
# The home Trash in the test's folder, on the library's disk.
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data
trash=$XDG_DATA_HOME/Trash

/usr/bin/python3 - "$lib/Sam" "$count" <<'PY'
import os, sys
for i in range(int(sys.argv[2])):
    with open(f"{sys.argv[1]}/p{i:03}.jpg", "wb") as f:
        f.write(b"\xff\xd8\xff\xe0" + os.urandom(16384) + b"\xff\xd9")
PY
# Old enough that the scan does not take them for files still being written.
touch -d '2 hours ago' "$lib"/Sam/*
declare -A hash_of
# b3sum names each file "hash  path"; one run for all.
sums() { (cd "$1" && b3sum -- *.jpg); }
while read -r h name; do hash_of[$name]=$h; done < <(sums "$lib/Sam")

fails=0
check() {  # name, expected, actual
  if [[ $2 != "$3" ]]; then echo "FAIL $1: expected [$2], got [$3]"; fails=$((fails + 1)); fi
}
start_host() {  # extra arguments
  rm -f "$tmp/desc/engine.json"
  "$host_bin" --library "$lib" --descriptor-dir "$tmp/desc" "$@" >>"$tmp/host.log" 2>&1 &
  pid=$!
  for _ in $(seq 1200); do
    [[ -s $tmp/desc/engine.json ]] && break
    kill -0 "$pid" 2>/dev/null || { cat "$tmp/host.log"; exit 1; }
    sleep 0.1
  done
  [[ -s $tmp/desc/engine.json ]] || { echo "the host did not start"; exit 1; }
  base=$(jq -r .base "$tmp/desc/engine.json")
  token=$(jq -r .token "$tmp/desc/engine.json")
}
api() {  # method, path, [body file] -> body in $body, status in $status
  local out
  out=$(curl -sS -X "$1" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    ${3:+--data-binary "@$3"} -w '\n%{http_code}' "$base${2#/api/v1}")
  status=${out##*$'\n'}
  body=${out%$'\n'*}
}
trashed() { find "$trash/files" -type f 2>/dev/null | wc -l; }

jq -n --args '{hashes: $ARGS.positional}' "${hash_of[@]}" >"$tmp/all.json"

start_host --trash-pause-ms 20

# The lookup through curl, before anything is deleted.
lookup() {  # jq filter making the body -> the answer in $body
  jq -n --slurpfile all "$tmp/all.json" "$1" >"$tmp/lookup.json"
  api POST /api/v1/photos/lookup "$tmp/lookup.json"
}
lookup '{}'
check "lookup of nothing" '200 {"items":[],"total":0,"total_bytes":0}' "$status $(jq -S -c . <<<"$body")"
lookup '$all[0] + {limit: 1000}'
all_bytes=$(stat -c %s "$lib"/Sam/*.jpg | paste -sd+ | bc)
check "lookup of all" "500 500 $all_bytes" "$(jq -r '"\(.items | length) \(.total) \(.total_bytes)"' <<<"$body")"
check "delete-here review" "$count" "$(jq '[.items[] | select(.will_delete | length == 1)] | length' <<<"$body")"
lookup '$all[0] + {limit: 0}'
check "limit 0" 1 "$(jq '.items | length' <<<"$body")"
lookup '$all[0] + {offset: 600}'
check "offset past the end" "0 500" "$(jq -r '"\(.items | length) \(.total)"' <<<"$body")"
one=${hash_of[p000.jpg]}
unknown=$(printf 'e%.0s' $(seq 64))
lookup "{hashes: [\"$unknown\", \"$one\"], mode: \"Extra_copies\"}"
check "unknown hash" "{\"hash\":\"$unknown\",\"not_a_photo\":true}" "$(jq -S -c '.items[0]' <<<"$body")"
check "unknown hash adds no bytes" "$(stat -c %s "$lib/Sam/p000.jpg")" "$(jq .total_bytes <<<"$body")"
# The delete-here review has no skip; its copy would go.
check "Extra_copies is the delete-here review" "[null,[\"$lib/Sam/p000.jpg\"]]" \
  "$(jq -c '[.items[1].skip, .items[1].will_delete]' <<<"$body")"
lookup '$all[0] + {mode: "extra_copies", limit: 0, summary: true}'
check "extra-copy summary alone" "0 500 0" \
  "$(jq -r '"\(.items | length) \(.total) \(.total_extra_files)"' <<<"$body")"
lookup '$all[0] + {mode: "extra_copies", summary: "true"}'
check "summary only for true" "false" "$(jq 'has("total_extra_files")' <<<"$body")"

api POST /api/v1/photos/delete-here "$tmp/all.json"
check "job accepted" 202 "$status"
for _ in $(seq 12000); do
  (($(trashed) >= 100)) && break
  sleep 0.01
done
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=""
moved=$(trashed)
((moved >= 100 && moved < count)) || { echo "FAIL the kill did not land mid-job: $moved moved"; fails=$((fails + 1)); }
echo "killed with $moved of $count photos in the Trash"

start_host
in_place=0
for name in "${!hash_of[@]}"; do
  if [[ -f $lib/Sam/$name ]]; then
    in_place=$((in_place + 1))
  elif [[ -f $trash/files/$name ]]; then
    api GET "/api/v1/photos/${hash_of[$name]}"
    if [[ $status == 200 && $(jq -r .path <<<"$body") != null ]]; then
      echo "FAIL $name is in the Trash but listed as present: $body"
      fails=$((fails + 1))
    fi
  else
    echo "FAIL $name lost: neither in place nor in the Trash"
    fails=$((fails + 1))
  fi
done
check "in place and in the Trash" "$count" "$((in_place + moved))"
# No file row of a photo in the Trash says present. (The photo list still
# shows the one moved just before the kill as here until the scan's grace
# for gone files ends and it turns missing.)
trashed_hashes=()
for name in "${!hash_of[@]}"; do [[ -f $lib/Sam/$name ]] || trashed_hashes+=("${hash_of[$name]}"); done
index=$lib/.qor/cache/index.sqlite
check "present rows of photos in the Trash" 0 "$(printf "SELECT count(*) FROM files WHERE state = 1 AND lower(hex(hash)) = '%s';\n" "${trashed_hashes[@]}" |
  sqlite3 "$index" | paste -sd+ | bc)"
check "present rows of photos in place" "$in_place" "$(sqlite3 "$index" 'SELECT count(*) FROM files WHERE state = 1')"

# The same job again: what the kill left is finished.
api POST /api/v1/photos/delete-here "$tmp/all.json"
check "second job accepted" 202 "$status"
job=$(jq -r .job.id <<<"$body")
for _ in $(seq 1200); do
  api GET "/api/v1/jobs/$job"
  [[ $(jq -r .state <<<"$body") != running ]] && break
  sleep 0.1
done
check "second job" done "$(jq -r .state <<<"$body")"
# The photo moved just before the kill may be counted by the second job as
# deleted or as gone from the library, depending on where the kill landed.
second_deleted=$(jq '.result.deleted | length' <<<"$body")
second_gone=$(jq '.result.gone_from_library' <<<"$body")
echo "second job: deleted $second_deleted, gone from the library $second_gone"
if ((second_deleted + moved < count || second_deleted + moved - second_gone > count)); then
  echo "FAIL deleted by both: $second_deleted + $moved (gone $second_gone) for $count photos"
  fails=$((fails + 1))
fi
check "all in the Trash" "$count" "$(trashed)"

listed=$(trash-list)
# By content: a kill between a move's Trash note and the move itself leaves
# the note alone, and the file, moved again later, takes a name of its own.
declare -A in_trash
while read -r h _; do in_trash[$h]=1; done < <(sums "$trash/files")
for name in "${!hash_of[@]}"; do
  grep -qF " $lib/Sam/$name" <<<"$listed" || { echo "FAIL trash-list does not name $lib/Sam/$name"; fails=$((fails + 1)); }
  check "a Trash copy b3sum names as $name" 1 "${in_trash[${hash_of[$name]}]:-0}"
done
lines=$(grep -c "$lib/Sam/" <<<"$listed")
((lines == count || lines == count + 1)) || { echo "FAIL trash-list lines: $lines for $count photos"; fails=$((fails + 1)); }

check "photos in status 4" "$count" "$(sqlite3 "$index" 'SELECT count(*) FROM photos WHERE status = 4')"
check "file rows left" 0 "$(sqlite3 "$index" 'SELECT count(*) FROM files')"
# Each photo's own row, by the hashes b3sum gave.
check "status 4 by hash" "$count" "$(printf "SELECT status FROM photos WHERE lower(hex(hash)) = '%s';\n" "${hash_of[@]}" |
  sqlite3 "$index" | grep -c '^4$')"

# One byte over the bulk routes' 16 MiB.
{
  printf '{"hashes":["'
  head -c $((16 * 1024 * 1024 - 14)) /dev/zero | tr '\0' a
  printf '"]}'
} >"$tmp/big.json"
check "big body size" $((16 * 1024 * 1024 + 1)) "$(stat -c %s "$tmp/big.json")"
api POST /api/v1/photos/delete-here "$tmp/big.json"
check "over 16 MiB" "413 too_large the request body is over 16 MiB" \
  "$status $(jq -r '"\(.error.code) \(.error.message)"' <<<"$body")"

if ((fails)); then
  echo "--- the host's last lines"
  tail -n 40 "$tmp/host.log"
  echo "$fails checks failed"
  exit 1
fi
echo "all checks passed"
