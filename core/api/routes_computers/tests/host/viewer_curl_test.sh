#!/usr/bin/env bash
# The Viewer's and the carry routes through curl against qor-api-test-host
# (an empty library, the node's parts of one computer of a test family put
# in place with --node): before first start, on a Mirror, on a Viewer,
# where a refused change leaves viewer.json as it was, byte for byte, and
# on the Photo home, which alone takes carried photos.
set -euo pipefail
host_bin=$1
for tool in curl jq b3sum; do
  command -v "$tool" >/dev/null || { echo "no $tool"; exit 77; }
done

source "$(dirname "${BASH_SOURCE[0]}")/../../../../api/routes_photos/tests/host/host_kit.sh"

viewer_routes=("GET /api/v1/viewer" "POST /api/v1/viewer/sync-now" "GET /api/v1/viewer/kept"
  "POST /api/v1/viewer/cache/clear")
unknown=$(printf 'b%.0s' $(seq 64))

start_host
no_family="no family yet: finish first start"
for route in "${viewer_routes[@]}"; do
  expect ${route% *} ${route#* } "" "" 412 precondition_failed "$no_family"
done
expect POST /api/v1/viewer/kept '{"albums":["a"]}' "" 412 precondition_failed "$no_family"
expect GET /api/v1/carry "" "" 412 precondition_failed "$no_family"
expect POST /api/v1/carry/take-now "" "" 412 precondition_failed "$no_family"
no_carry="only a Viewer carries photos and only a Photo home takes them"
no_take="only a Photo home takes the photos a Viewer carries"

start_host --node mirror
not_a_viewer="this computer is not a Viewer"
for route in "${viewer_routes[@]}"; do
  expect ${route% *} ${route#* } "" "" 403 role_not_allowed "$not_a_viewer"
done
expect POST /api/v1/viewer/kept/remove '{"albums":["a"]}' "" 403 role_not_allowed "$not_a_viewer"
expect GET /api/v1/carry "" "" 403 role_not_allowed "$no_carry"
expect POST /api/v1/carry/take-now "" "" 403 role_not_allowed "$no_take"

start_host --node viewer
expect GET /api/v1/viewer "" "" 200
check "a fresh Viewer's state" viewer/waiting/0 \
  "$(jq -r '[.role, .state, (.passes | tostring)] | join("/")' <<<"$body")"
for _ in 1 2 3; do
  expect POST /api/v1/viewer/sync-now '{"anything":1}' "" 202
  check "sync-now body" "" "$body"
done
expect POST /api/v1/viewer/cache/clear "" "" 200
check "an empty cache cleared" '{"bytes":0,"removed":0}' "$body"
expect GET /api/v1/carry "" "" 200
check "a Viewer carrying nothing" '[]/0/0' \
  "$(jq -c -r '[(.photos | tostring), (.unexplained_files | tostring), (.wrong_size_files | tostring)] | join("/")' <<<"$body")"
expect POST /api/v1/carry/take-now "" "" 403 role_not_allowed "$no_take"

# Letting go of a photo never kept writes the empty kept list.
expect POST /api/v1/viewer/kept/remove "{\"photos\":[\"$unknown\"]}" "" 200
check "nothing kept" '[]/[]' "$(jq -c -r '[(.albums | tostring), (.photos | tostring)] | join("/")' <<<"$body")"
kept_file=$lib/.qor/viewer.json
[[ -f $kept_file ]] || { echo "FAIL no viewer.json"; fails=$((fails + 1)); }
before=$(b3sum "$kept_file")
for bad in '{"albums":"a"}' '{"albums":[1]}' '{"albums":[["a"]]}' '{"photos":["xyz"]}'; do
  expect POST /api/v1/viewer/kept "$bad" "" 422 validation_failed
done
# JSON that is no object is JSON of the wrong form, refused before the
# engine state reads a member of it.
expect POST /api/v1/viewer/kept '[]' "" 400 bad_request
expect POST /api/v1/viewer/kept '{}' "" 422 validation_failed albums
expect POST /api/v1/viewer/kept/remove '{"albums":[]}' "" 422 validation_failed albums
expect POST /api/v1/viewer/kept "{\"photos\":[\"$unknown\"]}" "" 404 not_found "no such photo"
# Not JSON: refused before the engine state sees it.
expect POST /api/v1/viewer/kept '{"albums":' "" 400 bad_request
expect POST /api/v1/viewer/kept '{"albums":["a"]}' text/plain 400 bad_request
check "viewer.json after the refusals" "$before" "$(b3sum "$kept_file")"

start_host --node photo_home
for route in "${viewer_routes[@]}"; do
  expect ${route% *} ${route#* } "" "" 403 role_not_allowed "$not_a_viewer"
done
expect GET /api/v1/carry "" "" 200
check "a Photo home that took nothing yet" '{"role":"photo_home","viewers":[]}' "$(jq -c . <<<"$body")"
for _ in 1 2 3; do
  expect POST /api/v1/carry/take-now '{"anything":1}' "" 202
  check "take-now body" "" "$body"
done

stop_host
if ((fails > 0)); then
  echo "$fails check(s) failed; the host's log:"
  cat "$tmp/host.log"
  exit 1
fi
echo "all viewer route checks passed"
