#!/usr/bin/env bash
# The mirror and viewers routes through curl against qor-api-test-host (an
# empty library, the node's parts of one computer of a test family put in
# place with --node): before first start, on a Photo home, on a Viewer and
# on a Mirror; and the joining computer's role while no join runs.
set -euo pipefail
host_bin=$1
for tool in curl jq; do
  command -v "$tool" >/dev/null || { echo "no $tool"; exit 77; }
done

source "$(dirname "${BASH_SOURCE[0]}")/../../../../api/routes_photos/tests/host/host_kit.sh"

mirror_routes=("GET /api/v1/mirror" "POST /api/v1/mirror/copy-now" "GET /api/v1/mirror/trash")
# A well-formed hash of nothing here.
unknown=$(printf 'b%.0s' $(seq 64))

# Before first start: no family, every call 412.
start_host
no_family="no family yet: finish first start"
for route in "${mirror_routes[@]}" "GET /api/v1/viewers"; do
  call ${route% *} ${route#* } "" "" "not-the-token"
  check "$route without the token" 401 "$status"
  expect ${route% *} ${route#* } "" "" 412 precondition_failed "$no_family"
done
expect POST /api/v1/mirror/trash/restore '{"hashes":[]}' "" 412 precondition_failed "$no_family"
# The joining computer's role: the word first, then the join.
expect POST /api/v1/setup/join/role '{"role":"mirror"}' "" 404 not_found "no join"
expect POST /api/v1/setup/join/role '{"role":"boss"}' "" 422 validation_failed role
check "an unknown role's details" '{"fields":[{"field":"role","problem":"out_of_range"}]}' \
  "$(jq -c .error.details <<<"$body")"
expect POST /api/v1/setup/join/role '{"role":' "" 400 bad_request
expect POST /api/v1/mirror/trash/restore '{"hashes":[]}' text/plain 400 bad_request

# A Photo home and a Viewer are no Mirror; the Viewer is never listed to itself.
not_a_mirror="this computer is not a Mirror"
for role in photo_home viewer; do
  start_host --node "$role"
  for route in "${mirror_routes[@]}"; do
    expect ${route% *} ${route#* } "" "" 403 role_not_allowed "$not_a_mirror"
  done
  expect POST /api/v1/mirror/trash/restore '{"hashes":[]}' "" 403 role_not_allowed "$not_a_mirror"
  expect GET /api/v1/viewers "" "" 200
  if [[ $role == viewer ]]; then
    check "the Viewer's own list" '{"items":[]}' "$body"
  else
    check "the Photo home's Viewers" viewer/computer/null/unknown \
      "$(jq -r '[.items[] | .role, .kind, (.online | tostring), .state] | join("/")' <<<"$body")"
  fi
done

# A Mirror that has copied nothing yet.
start_host --node mirror
expect GET /api/v1/mirror "" "" 200
check "mirror state" mirror/waiting/true/0/false \
  "$(jq -r '[.role, .state, (.first_copy | tostring), (.trash_count | tostring), (has("guard") | tostring)] | join("/")' <<<"$body")"
expect POST /api/v1/mirror/copy-now "" "" 202
check "copy-now body" "" "$body"
expect POST /api/v1/mirror/copy-now '{"anything":1}' "" 202
check "copy-now again" "" "$body"
expect GET /api/v1/mirror/trash "" "" 200
check "an empty trash" '{"items":[],"next_cursor":null}' "$body"
for hashes in '"abc"' "\"$unknown\"" '[7]' '["xyz"]' "[\"${unknown:1}\"]" "[\"$unknown\",null]" '{}'; do
  expect POST /api/v1/mirror/trash/restore "{\"hashes\":$hashes}" "" 422 validation_failed hashes
done
expect POST /api/v1/mirror/trash/restore '{}' "" 422 validation_failed hashes
expect POST /api/v1/mirror/trash/restore '{"hashes":[]}' "" 200
check "restore nothing" '{"not_found":[],"restored":[]}' "$body"
expect POST /api/v1/mirror/trash/restore "{\"hashes\":[\"$unknown\"]}" "" 200
check "restore what the trash lacks" "{\"not_found\":[\"$unknown\"],\"restored\":[]}" "$body"
expect GET /api/v1/viewers "" "" 200
check "the Mirror's Viewers" 1 "$(jq '.items | length' <<<"$body")"

stop_host
if ((fails > 0)); then
  echo "$fails check(s) failed; the host's log:"
  cat "$tmp/host.log"
  exit 1
fi
echo "all mirror route checks passed"
