#!/usr/bin/env bash
# Runs the command and succeeds only when it fails, by exit code or signal.
if "$@"; then exit 1; fi
exit 0
