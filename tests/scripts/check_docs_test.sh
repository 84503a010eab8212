#!/usr/bin/env bash
# scripts/check-docs on a small tree of its own: a document that names what
# the code has passes, and one naming a class by an old name (left in a
# comment), or a method in a class that does not have it (though that class's
# source calls it on another), fails with a line naming it.
# Usage: tests/scripts/check_docs_test.sh scripts/check-docs
set -euo pipefail
checker=$(realpath "$1")
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/kit"
cat >"$tree/kit/TLCrate.h" <<'CODE'
#pragma once
// A crate on a shelf.
class TLCrate {
public:
    void open() { opened_ = true; }
    void seal();

private:
    bool opened_ = false;
};
CODE
cat >"$tree/kit/TLShelf.h" <<'CODE'
#pragma once
// The shelf (TLCupboard before; TLCupboard::stack() was its method).
#include "TLCrate.h"

namespace kit {

class TLShelf {
public:
    static TLShelf& shared();
    void stack(TLCrate& crate);

private:
    int count_ = 0;
};

}  // namespace kit
CODE
cat >"$tree/kit/TLShelf.cpp" <<'CODE'
#include "TLShelf.h"

namespace kit {

TLShelf& TLShelf::shared() {
    static TLShelf shelf;
    return shelf;
}

// Calls polish() no more.
void TLShelf::stack(TLCrate& crate) {
    crate.open();
    ++count_;
}

}  // namespace kit
CODE

# One row per case: what the document says, then "passes" or the words the
# failure names it with.
cases=(
  'The shelf: `TLShelf`, `kit::TLShelf`, `TLShelf::shared()`, `TLShelf::stack()` and `TLCrate::open()`.|passes'
  'The shelf was renamed: `TLCupboard` holds crates.|`TLCupboard`, a name no source has'
  'The shelf was renamed: `TLCupboard::stack()` stacks.|`TLCupboard::stack()`, a class or namespace the tree does not declare: TLCupboard'
  'A method moved to another class: `TLShelf::open()` opens.|`TLShelf::open()`, `open` is not a member of TLShelf'
  'A member gone from a namespace: `kit::TLCupboard`.|`kit::TLCupboard`, `TLCupboard` is not a member of kit'
  'A call left in a comment only: `polish()`.|`polish()`, a function no source has'
)
failures=0
for row in "${cases[@]}"; do
  text=${row%|*}
  expected=${row##*|}
  printf '# The tree\n\n%s\n' "$text" >"$tree/README.md"
  status=0
  output=$("$checker" "$tree" 2>&1) || status=$?
  if [ "$expected" = passes ]; then
    [ "$status" -eq 0 ] && continue
  elif [ "$status" -ne 0 ] && grep -qF -- "README.md: names $expected" <<<"$output" &&
    [ "$(grep -c 'README.md: names' <<<"$output")" -eq 1 ]; then
    continue
  fi
  echo "check_docs_test: for \"$text\" expected: $expected; check-docs said (status $status):"
  echo "$output"
  failures=$((failures + 1))
done
[ "$failures" -eq 0 ] && echo "check_docs_test: ${#cases[@]} cases as expected"
exit $((failures > 0))
