#!/bin/sh
# The three-way agreement check: every call of both siblings' tables is
# answered by the C++ library (through the artefact writer named by
# QV_ARTEFACTS), the JavaScript sibling and the Go sibling, and by the
# `quorvanta` program when QV_QUORVANTA names it (the build's, else the one
# on the search path), and any verdict that differs, outside the
# differences each table documents, fails.
#
#   sibling_agreement.sh <node> <go> <scratch dir>
#
# Run from CTest (quorvanta_sibling_agreement), which sets QV_ARTEFACTS and
# the Go tool's offline settings.
set -eu
node=$1
go=$2
scratch=$3
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$scratch"
export QV_AGREEMENT=1
export QV_GO_VERIFIER="$scratch/quorvanta-verify"
if [ -z "${QV_QUORVANTA:-}" ] && command -v quorvanta >/dev/null 2>&1; then
  QV_QUORVANTA=$(command -v quorvanta)
fi
export QV_QUORVANTA="${QV_QUORVANTA:-}"
(cd "$here/quorvanta-go" && "$go" build -o "$QV_GO_VERIFIER" ./cmd/quorvanta-verify)
# Both tables run, whatever the first gives, so every disagreement shows.
status=0
(cd "$here/quorvanta-js" && "$node" --test --test-name-pattern="every call of the table" test/cli.test.mjs) || status=1
(cd "$here/quorvanta-go" && "$go" test -count=1 -run 'Calls$' ./internal/cli/) || status=1
exit $status
