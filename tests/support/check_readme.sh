#!/usr/bin/env bash
# Runs every example of the README ("    $ COMMAND" and the lines under it)
# as the README says to: in a copy of examples/, with the built pelorin
# first on the PATH, one after another, and compares what each prints
# (standard output and standard error together) with the README. The time
# of a closing line ("in 0.00 s") and the directory's absolute path (shown
# as /home/me/pelorin/examples) are not compared. In a git checkout, what
# the examples leave must be ignored by git, as the README says.
#   check_readme.sh README.md EXAMPLES_DIR BUILD_DIR
set -euo pipefail
readme=$1 examples=$2 build=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/examples"
cp "$examples/sample.ykc" "$work/examples/"
cd "$work/examples"
export PATH="$build:$PATH" LC_ALL=C.UTF-8
unset PELORIN_CONSOLE_PROCESSES
normalize() { sed -e 's/ in [0-9][0-9]*\.[0-9][0-9] s$/ in T s/' -e "s|$work/examples|/home/me/pelorin/examples|g"; }
failures=0 count=0
command= expected=
run_one() {
  [ -n "$command" ] || return 0
  count=$((count + 1))
  local got
  got=$(bash -c "$command" < /dev/null 2>&1 | normalize) || true
  if [ "$got" != "$(printf '%s' "$expected" | normalize)" ]; then
    failures=$((failures + 1))
    printf 'README example: $ %s\n--- README shows:\n%s\n--- it prints:\n%s\n\n' "$command" "$expected" "$got"
  fi
  command= expected=
}
in_block=0
while IFS= read -r line; do
  if [[ $line == '    $ '* ]]; then
    run_one
    command=${line#    \$ }
    expected=
    in_block=1
  elif [[ $in_block == 1 && $line == '    '* ]]; then
    expected+=${expected:+$'\n'}${line#    }
  else
    run_one
    in_block=0
  fi
done < "$readme"
run_one
echo "$count README examples run, $failures differ"
source=$(cd "$(dirname "$readme")" && pwd)
if command -v git >/dev/null 2>&1 && git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  for made in *; do
    [ "$made" != sample.ykc ] || continue
    path=examples/$made
    [ ! -d "$made" ] || path+=/
    if ! git -C "$source" check-ignore -q --no-index "$path"; then
      failures=$((failures + 1))
      echo "README example output not ignored by git: $path"
    fi
  done
fi
[ "$failures" = 0 ]
