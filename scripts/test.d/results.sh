# The closing line of scripts/test, from what each runner wrote to test-artifacts/ in this run:
#   ctest-<tree>.txt       ctest's output over build/<tree>
#   ctest-root-<tree>.txt  root's second run of the cases that skipped in ctest-<tree>.txt
#   pages-progress.txt     the page tests, one line per test (tests/pages/lib/progress-reporter.mjs)
#   fuzz.txt               scripts/fuzz's output
# A case counts once, with the verdict of the last runner that ran it; a case that failed is named;
# a case that skipped everywhere it was tried counts as skipped, never as passed, and is named.

# ctest_counts FILE: "TOTAL FAILED" from a ctest output's summary line; nothing when it has none
# (ctest stopped before it: no tests found, or it was killed).
ctest_counts() {
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" 2>/dev/null | tail -n1)
  [ -n "$line" ] || return 0
  sed -E 's/.*passed, ([0-9]+) tests failed out of ([0-9]+).*/\2 \1/' <<<"$line"
}

# skipped_cases FILE: the cases a ctest output lists as skipped, one a line.
skipped_cases() {
  [ -f "$1" ] || return 0
  sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$1"
}

# failed_cases FILE: the cases a ctest output lists as failed (also timed out or crashed), one a
# line.
failed_cases() {
  [ -f "$1" ] || return 0
  awk '/^The following tests FAILED:/ { on = 1; next }
       on && !/^[[:space:]]*[0-9]+ - / { on = 0 }
       on { sub(/^[[:space:]]*[0-9]+ - /, ""); sub(/ \([^()]+\)([[:space:]].*)?$/, ""); print }' "$1"
}

# closing_line DIR: prints the names of the cases that failed, of those that ran nowhere and of
# runners that gave no result, then the closing line "N passed, M failed" (", K skipped" after it
# when K > 0).
closing_line() {
  local dir="$1" passed=0 failed=0 skipped=0 f tree total fl sk line
  local -a nowhere=() broken=() failures=()
  for f in "$dir"/ctest-*.txt; do
    [ -e "$f" ] || continue
    tree="${f##*/ctest-}"; tree="${tree%.txt}"
    [[ "$tree" == root-* ]] && continue
    read -r total fl < <(ctest_counts "$f"; echo) || true
    if [ -z "$total" ]; then
      broken+=("build/$tree: ctest gave no summary (see test-artifacts/ctest-$tree.txt)")
      failed=$((failed + 1))
      continue
    fi
    mapfile -t sk < <(skipped_cases "$f")
    passed=$((passed + total - fl - ${#sk[@]})); failed=$((failed + fl))
    while IFS= read -r line; do failures+=("build/$tree: $line"); done < <(failed_cases "$f")
    if ((${#sk[@]})) && [ -f "$dir/ctest-root-$tree.txt" ]; then
      # Root ran these again: their verdicts are root's.
      read -r total fl < <(ctest_counts "$dir/ctest-root-$tree.txt"; echo) || true
      if [ -z "$total" ]; then
        broken+=("build/$tree as root: ctest gave no summary (see test-artifacts/ctest-root-$tree.txt)")
        failed=$((failed + ${#sk[@]}))
        continue
      fi
      mapfile -t sk < <(skipped_cases "$dir/ctest-root-$tree.txt")
      passed=$((passed + total - fl - ${#sk[@]})); failed=$((failed + fl))
      while IFS= read -r line; do failures+=("build/$tree as root: $line"); done < <(failed_cases "$dir/ctest-root-$tree.txt")
    fi
    for line in "${sk[@]}"; do nowhere+=("build/$tree: $line"); done
    skipped=$((skipped + ${#sk[@]}))
  done
  f="$dir/pages-progress.txt"
  if [ -f "$f" ]; then
    passed=$((passed + $(grep -c '^pass	' "$f")))
    failed=$((failed + $(grep -c '^fail	' "$f")))
    while IFS= read -r line; do failures+=("pages: $line"); done < <(sed -n 's/^fail\t//p' "$f")
    while IFS= read -r line; do nowhere+=("pages: $line"); skipped=$((skipped + 1)); done \
      < <(sed -n 's/^skip\t//p' "$f")
    # A test that started and never ended was cut off by the run's limit: a failure, named.
    while IFS= read -r line; do broken+=("pages: still running at the run's limit: $line"); failed=$((failed + 1)); done \
      < <(awk -F'\t' '$1 == "start" { n[$2]++ } $1 != "start" { n[$2]-- }
                      END { for (t in n) for (k = 0; k < n[t]; k++) print t }' "$f" | sort)
  fi
  f="$dir/fuzz.txt"
  if [ -f "$f" ]; then
    passed=$((passed + $(grep -cE '^fuzz [a-z_0-9]+: passed' "$f")))
    failed=$((failed + $(grep -cE '^fuzz [a-z_0-9]+: FAILED' "$f")))
    while IFS= read -r line; do failures+=("$line"); done < <(grep -E '^fuzz [a-z_0-9]+: FAILED' "$f")
  fi
  if ((${#failures[@]})); then
    echo "Failed:"
    printf '  %s\n' "${failures[@]}"
  fi
  if ((${#nowhere[@]})); then
    echo "Skipped, and run nowhere else (not counted as passed):"
    printf '  %s\n' "${nowhere[@]}"
  fi
  if ((${#broken[@]})); then
    echo "Runs without a result (each counted as failed):"
    printf '  %s\n' "${broken[@]}"
  fi
  if ((skipped)); then
    echo "$passed passed, $failed failed, $skipped skipped"
  else
    echo "$passed passed, $failed failed"
  fi
}
