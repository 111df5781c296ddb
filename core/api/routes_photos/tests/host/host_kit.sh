# The curl tests' side of qor-api-test-host, sourced once `host_bin` is set:
# a temporary folder with an empty library of one person ($lib) that goes
# when the test ends, the host started on it (options passed on) and
# stopped, and the checks of its answers, counted in $fails.

tmp=$(mktemp -d)
pid=""
stop_host() {
  if [[ -n $pid ]]; then kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  pid=""
}
cleanup() {
  stop_host
  rm -rf "$tmp"
}
trap cleanup EXIT
lib=$tmp/Photos
mkdir -p "$lib/Sam" "$tmp/desc" "$tmp/appdata"

start_host() {  # [host options] -> $pid, $base, $token
  stop_host
  rm -f "$tmp/desc/engine.json"
  "$host_bin" --library "$lib" --descriptor-dir "$tmp/desc" --app-data "$tmp/appdata" "$@" \
    >>"$tmp/host.log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    [[ -s $tmp/desc/engine.json ]] && break
    kill -0 "$pid" 2>/dev/null || { cat "$tmp/host.log"; exit 1; }
    sleep 0.1
  done
  base=$(jq -r .base "$tmp/desc/engine.json")
  token=$(jq -r .token "$tmp/desc/engine.json")
}

fails=0
check() {  # name, expected, actual
  if [[ $2 != "$3" ]]; then echo "FAIL $1: expected [$2], got [$3]"; fails=$((fails + 1)); fi
}
call() {  # method, path, [body], [content type or "none"], [token] -> $body, $status
  local out
  local args=(-sS -X "$1" -H "Authorization: Bearer ${5:-$token}" -w '\n%{http_code}')
  if [[ -n ${3:-} || -n ${4:-} ]]; then
    local type=${4:-application/json}
    if [[ $type == none ]]; then args+=(-H 'Content-Type:'); else args+=(-H "Content-Type: $type"); fi
    args+=(--data-binary "${3:-}")
  fi
  out=$(curl "${args[@]}" "$base${2#/api/v1}")
  status=${out##*$'\n'}
  body=${out%$'\n'*}
}
expect() {  # method, path, body, type, status, [code], [message]
  call "$1" "$2" "$3" "$4"
  check "$1 $2 $3 status" "$5" "$status"
  if [[ -n ${6:-} ]]; then check "$1 $2 $3 code" "$6" "$(jq -r .error.code <<<"$body")"; fi
  if [[ -n ${7:-} ]]; then check "$1 $2 $3 message" "$7" "$(jq -r .error.message <<<"$body")"; fi
}
