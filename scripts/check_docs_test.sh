#!/usr/bin/env bash
# check-docs over small planted trees: a page whose links all resolve passes, and each kind of
# broken link (a missing file, image or folder, a heading that isn't there, a path git ignores,
# one outside the checkout or written absolute) fails and is named with its page and line.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# A tree whose every link resolves: the anchors as GitHub makes them (code spans, punctuation,
# a repeated heading numbered), a link in a code block or span that is never followed, links
# with a scheme, a folder, an image, a reference definition, HTML links and an explicit anchor.
good_tree() {
  local tree=$1
  mkdir -p "$tree/docs/images" "$tree/src/store" "$tree/build"
  : >"$tree/build/quill"
  git init -q "$tree"
  echo '/build*/' >"$tree/.gitignore"
  : >"$tree/docs/images/shot.png"
  : >"$tree/src/store/notes.cpp"
  cat >"$tree/README.md" <<'EOF'
# Quill

See [the store](docs/store.md), [its start-up](docs/store.md#start-up-recovery-and-the-newer-file-guard)
and [the second notes](docs/store.md#notes-1). ![The window](docs/images/shot.png)
The [code](src/store/) and [one file](src/store/notes.cpp#L10). [Down here](#set-up).
[Written out][ref] and <a href="docs/store.md#ctrlq-and-esc">keys</a> and <img src="docs/images/shot.png">.
[Site](https://example.com/missing.md), [mail](mailto:someone@example.com).
`[not a link](missing.md)`

```sh
[not a link either](missing.md)
```

## Set up

[ref]: docs/store.md#a-named-place
EOF
  cat >"$tree/docs/store.md" <<'EOF'
# The store

## Start-up, recovery and the newer-file guard

## Notes

## Notes

## `Ctrl+Q` and `Esc`

<a id="a-named-place"></a>
[Back](../README.md#quill)
EOF
}

# check <case> <expected status> <reason> [<file> <line to append>]...: a fresh good tree with the
# lines added; a failing case must name the first file's last line with the reason given.
check() {
  local name=$1 want=$2 reason=$3
  shift 3
  local tree=$work/$name first=${1:-}
  good_tree "$tree"
  while [ $# -gt 0 ]; do
    printf '%s\n' "$2" >>"$tree/$1"
    shift 2
  done
  local out status
  out=$(python3 "$here/check-docs" "$tree" 2>&1)
  status=$?
  if [ "$status" -ne "$want" ]; then
    echo "FAIL $name: gave status $status, expected $want"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  elif [ "$want" -eq 1 ]; then
    local line
    line=$(wc -l <"$tree/$first")
    if ! grep -q "^$first:$line: .*$reason" <<<"$out"; then
      echo "FAIL $name: the broken link of $first:$line is not named with \"$reason\""
      echo "$out" | sed 's/^/    /'
      failures=$((failures + 1))
    fi
  fi
}

check good 0 -
check missing_file 1 'no such file' README.md '[gone](docs/gone.md)'
check missing_file_from_a_page 1 'no such file' docs/store.md '[gone](gone.md)'
check missing_folder 1 'no such file' README.md '[gone](src/gone/)'
check missing_image 1 'no such file' README.md '![gone](docs/images/gone.png)'
check missing_anchor 1 'no heading' README.md '[gone](docs/store.md#no-such-heading)'
check missing_local_anchor 1 'no heading' docs/store.md '[gone](#set-up)'
check anchor_case 1 'no heading' README.md '[gone](docs/store.md#Notes)'
check third_repeat 1 'no heading' README.md '[gone](docs/store.md#notes-2)'
check missing_reference 1 'no such file' README.md '[gone]: docs/gone.md'
check missing_html_link 1 'no such file' README.md '<a href="docs/gone.md">gone</a>'
check missing_html_image 1 'no such file' README.md '<img src="docs/images/gone.png" alt="">'
check ignored_path 1 'git ignores' README.md '[built](build/quill)'
check outside 1 'outside the checkout' README.md '[out](../elsewhere.md)'
check absolute 1 'absolute path' README.md '[abs](/docs/store.md)'
check spaces_in_angles 1 'no such file' README.md '[gone](<docs/a gone page.md>)'
# A broken link in a page other than the first still fails the run.
check second_page 1 'no heading' docs/store.md '[gone](../README.md#no-such-heading)'

# The real tree.
if ! out=$(python3 "$here/check-docs" "$here/.." 2>&1); then
  echo "FAIL the checkout's own pages:"
  echo "$out" | sed 's/^/    /'
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "check_docs_test: $failures case(s) failed"
  exit 1
fi
echo "check_docs_test: all cases passed"
