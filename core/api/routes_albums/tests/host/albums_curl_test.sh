#!/usr/bin/env bash
# The album routes through curl against qor-api-test-host: photos made by
# Pillow and dated by exiftool, a hand-made album created twice with one
# key, its page, history and photos, the seen mark, the tag's 304, the
# refusals, and the times file read back by Python's cbor2. jq checks that
# every answer is in its canonical form. Then places for photos without
# one and the rules, as the page changes them, the album operations and
# the globe's tag. A body of "@file" is sent from the file.
set -euo pipefail
host_bin=$1
for tool in python3 exiftool curl jq b3sum; do
  command -v "$tool" >/dev/null || { echo "no $tool"; exit 77; }
done
/usr/bin/python3 -c 'import PIL, cbor2' 2>/dev/null || { echo "no python3-pil or python3-cbor2"; exit 77; }

tmp=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
lib=$tmp/Photos
mkdir -p "$lib/Sam" "$tmp/desc"
/usr/bin/python3 - "$lib/Sam" <<'PY'
import sys
from PIL import Image
for i in range(3):
    Image.new("RGB", (32, 24), (40 * i, 90, 200 - 40 * i)).save(f"{sys.argv[1]}/p{i}.jpg", quality=90)
PY
# Taken in the last days: an album of them counts as new.
for i in 0 1 2; do
  exiftool -q -overwrite_original -DateTimeOriginal="$(date -d "$((i + 3)) days ago" '+%Y:%m:%d %H:%M:%S')" \
    "$lib/Sam/p$i.jpg"
done
touch -d '2 hours ago' "$lib"/Sam/*

"$host_bin" --library "$lib" --descriptor-dir "$tmp/desc" >"$tmp/host.log" 2>&1 &
pid=$!
for _ in $(seq 600); do
  [[ -s $tmp/desc/engine.json ]] && break
  kill -0 "$pid" 2>/dev/null || { cat "$tmp/host.log"; exit 1; }
  sleep 0.1
done
base=$(jq -r .base "$tmp/desc/engine.json")
token=$(jq -r .token "$tmp/desc/engine.json")

fails=0
check() {  # name, expected, actual
  if [[ $2 != "$3" ]]; then echo "FAIL $1: expected [$2], got [$3]"; fails=$((fails + 1)); fi
}
call() {  # method, path, [body], [extra header] -> $body, $status, $head
  local out
  local args=(-sS -D "$tmp/head" -X "$1" -H "Authorization: Bearer $token" -w '\n%{http_code}')
  if [[ -n ${3:-} ]]; then args+=(-H 'Content-Type: application/json' --data-binary "$3"); fi
  if [[ -n ${4:-} ]]; then args+=(-H "$4"); fi
  out=$(curl "${args[@]}" "$base${2#/api/v1}")
  status=${out##*$'\n'}
  body=${out%$'\n'*}
  if [[ $status == 200 && -z ${raw:-} ]]; then
    check "canonical $1 $2" "$body" "$(printf '%s' "$body" | jq -S -c -j .)"
  fi
}

h0=$(b3sum --no-names "$lib/Sam/p0.jpg")
h1=$(b3sum --no-names "$lib/Sam/p1.jpg")
missing=$(printf 'f%.0s' $(seq 64))

call GET /api/v1/albums
check "list" 200 "$status"
before=$(jq '.items | length' <<<"$body")
check "no folder failures" false "$(jq 'has("folders_failed")' <<<"$body")"

new_body="{\"hashes\":[\"$h0\",\"$h1\",\"$missing\"],\"name\":\"  Summer  \"}"
call POST /api/v1/albums "$new_body" "Idempotency-Key: k-1"
check "created" 200 "$status"
first=$body
id=$(jq -r .id <<<"$body")
check "name cleaned" Summer "$(jq -r .name <<<"$body")"
check "photos known" 2 "$(jq .photo_count <<<"$body")"
check "kind" hand "$(jq -r .kind <<<"$body")"
call POST /api/v1/albums "$new_body" "Idempotency-Key: k-1"
check "same key, same answer" "$first" "$body"
call POST /api/v1/albums '{"hashes":["'"$h0"'"],"name":"Other"}' "Idempotency-Key: k-1"
check "same key, other body" 409 "$status"
call POST /api/v1/albums "$new_body"
check "no key" 422 "$status"
call POST /api/v1/albums '{"hashes":["'"$missing"'"],"name":"X"}' "Idempotency-Key: k-2"
check "unknown photos" not_found "$(jq -r '.error.details.fields[0].problem' <<<"$body")"

call GET '/api/v1/albums?kind=hand'
check "one hand album" 1 "$(jq '.items | length' <<<"$body")"
check "new" true "$(jq '.items[0].is_new' <<<"$body")"
call GET /api/v1/albums
check "one more album" $((before + 1)) "$(jq '.items | length' <<<"$body")"
tag=$(grep -i '^etag:' "$tmp/head" | tr -d '\r' | cut -d' ' -f2)
call GET /api/v1/albums "" "If-None-Match: $tag"
check "unchanged list" 304 "$status"

call GET "/api/v1/albums/$id"
check "album" 200 "$status"
check "history" create "$(jq -r '.edits[0].op' <<<"$body")"
check "no clashes" "[]" "$(jq -c .clashes <<<"$body")"
call GET "/api/v1/albums/$id/photos?limit=1"
check "photos total" 2 "$(jq .total <<<"$body")"
check "photos page" 1 "$(jq '.items | length' <<<"$body")"
check "photos cursor" '"1"' "$(jq .next_cursor <<<"$body")"
call GET "/api/v1/albums/$id/photos?cursor=1"
check "last page" null "$(jq .next_cursor <<<"$body")"

call POST "/api/v1/albums/$id/seen"
check "seen" 204 "$status"
call POST "/api/v1/albums/$id/seen"
check "seen again" 204 "$status"
call GET '/api/v1/albums?kind=hand'
check "no longer new" false "$(jq '.items[0].is_new' <<<"$body")"
call POST /api/v1/albums/alb:none/seen
check "unknown seen" 404 "$status"

for q in 'sort=Newest' 'sort=' 'kind=place' 'limit=0' 'cursor=x'; do
  call GET "/api/v1/albums?$q"
  check "refused $q" 422 "$status"
done
call GET "/api/v1/albums/$(printf 'a%.0s' $(seq 10000))"
check "long id" 404 "$status"
call GET "/api/v1/albums/a%01b"
check "control byte" 404 "$status"
call GET "/api/v1/albums/a%2Fb"
check "slash" 404 "$status"

# Places for photos without one: 2,500 hashes in three entries, the
# point's bounds, and the choice's order.
python3 -c 'import json, sys; print(json.dumps({"album_id": sys.argv[1],
  "hashes": ["%064x" % (i + 1) for i in range(2500)]}))' "$id" >"$tmp/many.json"
call POST /api/v1/no-place/assign "@$tmp/many.json" "Idempotency-Key: p-1"
check "assigned" '{"assigned":2500}' "$body"
call POST /api/v1/no-place/assign "{\"clear\":true,\"hashes\":[\"$h0\"]}"
check "assign without key" required "$(jq -r '.error.details.fields[0].problem' <<<"$body")"
n=0
for place in '{"lat":90,"lng":-180}:200' '{"lat":90.0000001,"lng":0}:out_of_range' \
  '{"lat":"1","lng":2}:required' '{"lat":1e308,"lng":2}:out_of_range'; do
  n=$((n + 1))
  call POST /api/v1/no-place/assign "{\"album_id\":5,\"hashes\":[\"$h0\"],\"place\":${place%:*}}" \
    "Idempotency-Key: pt-$n"
  if [[ ${place##*:} == 200 ]]; then
    check "place ${place%:*}" 200 "$status"
  else
    check "place ${place%:*}" "${place##*:}" "$(jq -r '.error.details.fields[0].problem' <<<"$body")"
  fi
done
call POST /api/v1/no-place/assign "{\"clear\":false,\"hashes\":[\"$h0\"]}" "Idempotency-Key: c-1"
check "clear false" album_id "$(jq -r '.error.details.fields[0].field' <<<"$body")"
call GET /api/v1/no-place
check "no-place" 200 "$status"
call POST /api/v1/on-this-trip '{"album_id":"x","person_id":5,"value":true}'
check "trip person" person_id "$(jq -r '.error.details.fields[0].field' <<<"$body")"

# The rules: the trip rule saved once per version, and condition rules.
call GET /api/v1/rules
check "rules" 200 "$status"
version=$(jq '.items[0].version' <<<"$body")
call PUT /api/v1/rules/rule-trips "{\"settings\":{\"name\":\"{place} {year}\"},\"version\":$version}"
check "trip rule saved" 202 "$status"
check "the job" rule_save "$(jq -r .job.kind <<<"$body")"
call PUT /api/v1/rules/rule-trips "{\"settings\":{\"name\":\"{place} {year}\"},\"version\":$version}"
check "trip rule stale" 409 "$status"
call GET /api/v1/rules
check "name kept" '{place} {year}' "$(jq -r '.items[0].settings.name' <<<"$body")"
call PUT /api/v1/rules/rule-trips '{"settings":{},"version":"3"}'
check "text version" version "$(jq -r '.error.details.fields[0].field' <<<"$body")"
call DELETE /api/v1/rules/rule-trips
check "trip rule kept" 409 "$status"
call POST /api/v1/rules '{"settings":{"name":"July","months":[7]},"type":"trip"}'
check "rule type" type "$(jq -r '.error.details.fields[0].field' <<<"$body")"
call POST /api/v1/rules '{"settings":{"name":"July","months":[7]},"type":"conditions"}'
check "rule made" 202 "$status"
rule=$(jq -r .rule.id <<<"$body")
call POST "/api/v1/rules/$rule/preview" '{"settings":{}}'
check "condition preview" 404 "$status"
call POST /api/v1/rules/rule-trips/preview '{"settings":{"min_days":2}}'
check "preview" 200 "$status"
call DELETE "/api/v1/rules/$rule"
check "rule deleted" 202 "$status"
call DELETE "/api/v1/rules/$rule"
check "rule gone" 404 "$status"

# Album operations against their version, once per key.
call GET "/api/v1/albums/$id"
call GET "/api/v1/albums/$id/photos"
start=$(jq '[.items[].capture_ms] | min' <<<"$body")
end=$(jq '[.items[].capture_ms] | max' <<<"$body")
person=$(jq -r '.items[0].person_id' <<<"$body")
ops=/api/v1/albums/$id/ops
call POST "$ops" '{"op":"rename","name":"Beach"}' "Idempotency-Key: o-1"
check "renamed" Beach "$(jq -r .album.name <<<"$body")"
renamed=$body
version=$(jq -r .album.version <<<"$body")
call GET "/api/v1/albums/$id"
edits=$(jq '.edits | length' <<<"$body")
call POST "$ops" '{"op":"rename","name":"Beach"}' "Idempotency-Key: o-1"
check "same op, same answer" "$renamed" "$body"
call GET "/api/v1/albums/$id"
check "written once" "$edits" "$(jq '.edits | length' <<<"$body")"
call POST "$ops" '{"op":"rename","name":"Sea"}' "Idempotency-Key: o-1"
check "same key, other op" 409 "$status"
call POST "$ops" '{"op":"delete","version":5}' "Idempotency-Key: o-2"
check "number version" not_allowed_characters "$(jq -r '.error.details.fields[0].problem' <<<"$body")"
call POST "$ops" "{\"op\":\"delete\",\"version\":\"$(jq -r .version <<<"$first")\"}" "Idempotency-Key: o-3"
check "stale" album_changed "$(jq -r .error.details.reason <<<"$body")"
check "stale album" "$version" "$(jq -r .error.details.album.version <<<"$body")"
call POST "$ops" "{\"op\":\"split\",\"at_ms\":$start}" "Idempotency-Key: o-4"
check "split at the start" out_of_range "$(jq -r '.error.details.fields[0].problem' <<<"$body")"
call POST "$ops" "{\"op\":\"split\",\"at_ms\":$end}" "Idempotency-Key: o-5"
check "split at the end" 200 "$status"
call POST "$ops" "{\"op\":\"merge\",\"other_album_id\":\"$id\"}" "Idempotency-Key: o-6"
check "merge with itself" same_album "$(jq -r '.error.details.fields[0].problem' <<<"$body")"
call POST /api/v1/albums/alb:hand:none/ops '{"op":"nope"}' "Idempotency-Key: o-7"
check "unlisted album first" 404 "$status"
python3 -c 'import json; print(json.dumps({"op": "add",
  "hashes": ["%064x" % (i + 1) for i in range(2500)]}))' >"$tmp/add.json"
call POST "$ops" "@$tmp/add.json" "Idempotency-Key: o-8"
check "add of 2,500" 3 "$(jq '.entries | length' <<<"$body")"
check "first entry" "$(jq -c '.entries[0]' <<<"$body")" "$(jq -c .entry <<<"$body")"
call POST "$ops" '{"op":"delete"}' "Idempotency-Key: o-9"
check "deleted" null "$(jq -c .album <<<"$body")"
call POST "$ops" "{\"op\":\"undo\",\"entry\":$(jq -c .entry <<<"$body")}" "Idempotency-Key: o-10"
check "undone delete" "$id" "$(jq -r .album.id <<<"$body")"

# The globe: only the exact tag of the first If-None-Match saves the body.
# Its bytes are the globe document's own, sent as they are, so they are
# not held to the API's canonical form.
raw=1
call GET /api/v1/globe
check "globe" 200 "$status"
tag=$(grep -i '^etag:' "$tmp/head" | tr -d '\r' | cut -d' ' -f2)
call GET /api/v1/globe "" "If-None-Match: $tag"
check "globe unchanged" 304 "$status"
check "304 without a tag" 0 "$(grep -ci '^etag:' "$tmp/head" || true)"
for sent in '*' "W/$tag" "\"x\", $tag"; do
  call GET /api/v1/globe "" "If-None-Match: $sent"
  check "globe for $sent" 200 "$status"
done
call GET '/api/v1/globe?person='
check "empty person" 422 "$status"
call GET "/api/v1/globe?person=$person&person=nope"
check "first person counts" 200 "$status"
call GET "/api/v1/globe?person=nope&person=$person"
check "first person refused" 422 "$status"
raw=

made=$lib/.qor/cache/albums-made.cbor
[[ -f $made ]] || { echo "FAIL no $made"; fails=$((fails + 1)); }
/usr/bin/python3 - "$made" "$id" <<'PY' || fails=$((fails + 1))
import sys, cbor2
b = open(sys.argv[1], "rb").read()
assert cbor2.dumps(cbor2.loads(b), canonical=True) == b, "not canonical"
doc = cbor2.loads(b)
assert doc[1] == 1 and doc[3] == 2, doc
entry = [e for e in doc[2] if e[1] == sys.argv[2]]
assert entry and entry[0][3] is True and entry[0][2] > 0, entry
PY

if ((fails > 0)); then
  echo "$fails checks failed"
  exit 1
fi
echo "album routes: all checks passed"
