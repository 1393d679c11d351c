# Sourced by the test scripts: gives the tests a temporary folder of their own (TMPDIR) for the
# script's run. Peers a test ends on purpose with SIGKILL (a browser; an engine, and with it the
# browser it started) cannot clean up after themselves: Chromium left a folder in /tmp each time.
# The script that made the folder removes it on exit (quarnelo_remove_test_tmpdir in its EXIT
# trap); a test script run by another (test.sh runs test-tsan.sh) uses its caller's.
quarnelo_made_test_tmpdir=""
if [ -z "${QUARNELO_TEST_TMPDIR:-}" ]; then
  QUARNELO_TEST_TMPDIR="$(mktemp -d "${TMPDIR:-/tmp}/quarnelo-tests.XXXXXX")"
  quarnelo_made_test_tmpdir="$QUARNELO_TEST_TMPDIR"
  export QUARNELO_TEST_TMPDIR
fi
export TMPDIR="$QUARNELO_TEST_TMPDIR"
quarnelo_remove_test_tmpdir() {
  if [ -n "$quarnelo_made_test_tmpdir" ]; then rm -rf "$quarnelo_made_test_tmpdir"; fi
}
