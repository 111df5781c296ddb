#!/usr/bin/env bash
# The control routes through curl against qor-api-test-host (a library, no
# running family node, no firewall helper): each route's refusals without
# the token, of bad bodies, without a family, the 501s of this platform;
# then the crash notice after the host was killed with SIGKILL.
set -euo pipefail
host_bin=$1
for tool in curl jq python3; do
  command -v "$tool" >/dev/null || { echo "no $tool"; exit 77; }
done
/usr/bin/python3 -c 'import PIL' 2>/dev/null || { echo "no python3-pil"; exit 77; }

source "$(dirname "${BASH_SOURCE[0]}")/../../../routes_photos/tests/host/host_kit.sh"
/usr/bin/python3 - "$lib/Sam" <<'PY'
import sys
from PIL import Image
Image.new("RGB", (32, 24), (40, 90, 200)).save(f"{sys.argv[1]}/p0.jpg", quality=90)
PY

start_host
no_family="no family yet: finish first start"
not_json="the body must be JSON with Content-Type application/json"
wrong_json="the request is not valid: wrong JSON or a wrong value"
headless="needs a local window or local rights"

# The token is needed everywhere.
for route in "GET /api/v1/status" "GET /api/v1/devices" "POST /api/v1/pairing" \
  "GET /api/v1/cameras" "POST /api/v1/network/narrow-firewall" "POST /api/v1/diagnostics/crash-notice"; do
  call ${route% *} ${route#* } "" "" "not-the-token"
  check "$route without the token" 401 "$status"
done

expect GET /api/v1/status "" "" 200
check "status state" true "$(jq 'has("state")' <<<"$body")"
check "status canonical" "$body" "$(printf '%s' "$body" | jq -S -c -j .)"
for route in "GET /api/v1/people" "GET /api/v1/devices" "POST /api/v1/pairing" \
  "GET /api/v1/pairing/pr_1" "DELETE /api/v1/pairing/pr_1" "POST /api/v1/pairing/pr_1/reject" \
  "GET /api/v1/move" "POST /api/v1/move" "DELETE /api/v1/move" "GET /api/v1/diagnostics"; do
  expect ${route% *} ${route#* } "" "" 412 precondition_failed "$no_family"
done
expect PATCH /api/v1/devices/d1 '{"name":"Den"}' "" 412 precondition_failed "$no_family"
expect DELETE /api/v1/devices/d1 '{}' "" 412 precondition_failed "$no_family"
expect POST /api/v1/pairing/pr_1/confirm '{}' "" 412 precondition_failed "$no_family"
expect POST /api/v1/diagnostics/own-log/continue '{"confirm":true}' "" 412 precondition_failed "$no_family"

# Bad bodies and paths.
expect PATCH /api/v1/devices/d1 '{"name":"Den"}' text/plain 400 bad_request "$not_json"
expect PATCH /api/v1/devices/d1 '{"name":' "" 400 bad_request "$wrong_json"
expect PATCH /api/v1/devices/d%zz '{}' "" 400 bad_request "$wrong_json"
expect POST /api/v1/pairing/pr_1/confirm '{}' none 400 bad_request "$not_json"
expect POST /api/v1/cameras/c1/import '{}' text/plain 400 bad_request "$not_json"
expect POST /api/v1/cameras/c1/import '' application/json 400 bad_request "$wrong_json"
expect POST /api/v1/network/fix-firewall '{"profile":"Private"}' "" 422 validation_failed \
  "the profile must be private, public or domain"
expect POST /api/v1/diagnostics/own-log/continue '{"confirm":"yes"}' "" 422 validation_failed \
  "confirm must be true"

# What this computer cannot do.
expect POST /api/v1/network/fix-firewall '{"profile":"private"}' "" 501 not_available_headless "$headless"
expect POST /api/v1/network/narrow-firewall "" "" 501 not_available_headless "$headless"
for page in local_network firewall network_profile; do
  expect POST /api/v1/network/open-system-settings "{\"page\":\"$page\"}" "" 501 not_available_headless "$headless"
done

# The network check without a node: nothing listens, nothing is checked,
# and the bytes are Python's canonical form of the same answer.
canonical() { /usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(sys.stdin), sort_keys=True, separators=(",", ":")))'; }
for route in "GET /api/v1/network/diagnostics" "POST /api/v1/network/recheck"; do
  expect ${route% *} ${route#* } "" "" 200
  check "$route canonical" "$(canonical <<<"$body")" "$body"
  check "$route listening" '{"addresses":[],"port":0}' "$(jq -c -S .listening <<<"$body")"
  check "$route permission" unknown "$(jq -r .local_network_permission <<<"$body")"
  check "$route firewall" none/false "$(jq -r '.firewall.kind + "/" + (.firewall.blocks_now | tostring)' <<<"$body")"
done

expect GET /api/v1/cameras "" "" 200
expect POST /api/v1/cameras/c1/stop "" "" 404 not_found "no such camera"
expect GET /api/v1/storage "" "" 200

# A fresh start: no notice. Killed and started again: the notice, once.
expect POST /api/v1/diagnostics/crash-notice "" "" 200
check "no crash yet" false "$(jq .crashed <<<"$body")"
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=""
start_host
expect POST /api/v1/diagnostics/crash-notice "" "" 200
check "crash noticed" true "$(jq .crashed <<<"$body")"
expect POST /api/v1/diagnostics/crash-notice "" "" 200
check "notice taken" false "$(jq .crashed <<<"$body")"

if ((fails > 0)); then
  echo "$fails checks failed"
  exit 1
fi
echo "all control route checks passed"
