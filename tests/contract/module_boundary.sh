#!/bin/sh
# Only the module's own folders (filter/, pbm/, reader/) include filter/: hosts, the kit,
# tests, fuzz, bench and kfpbm build on host/host.h alone.
#   module_boundary.sh SOURCE_DIR
cd "$1" || exit 1
pattern='^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]filter/'
# The pattern must see the module's own includes, or it proves nothing about the rest.
if ! grep -rqE "$pattern" pbm filter; then
  echo "the include pattern finds nothing in the module itself"
  exit 1
fi
sources=$(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' 2>/dev/null)
[ -n "$sources" ] || sources=$(find . -path ./build -prune -o \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print)
outside=$(printf '%s\n' "$sources" | sed 's|^\./||' | grep -vE '^(filter|pbm|reader)/')
count=$(printf '%s\n' "$outside" | grep -c .)
found=$(printf '%s\n' "$outside" | xargs grep -nE "$pattern" 2>/dev/null)
if [ -n "$found" ]; then
  echo "outside the module, these include filter/:"
  echo "$found"
  exit 1
fi
echo "$count sources outside filter/, pbm/ and reader/; none includes filter/"
