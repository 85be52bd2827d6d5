#!/usr/bin/env bash
# Checks docs/guarantees.md against the tests: every row it names must be in
# the file it names, and every promise (a bullet at the left margin, under a
# "## " heading) must name a row or say "no row". Needs nothing built;
# scripts/test.sh runs it first.
#
#   scripts/check_guarantees.sh [guarantees.md]
#
# A row is written `path:Name`, the path from the repository's root:
#   *.cpp  Suite.Name: TEST, TEST_F or TEST_P(Suite, Name) in GoogleTest, or a
#          QtTest class Suite with a slot void Name()
#   *.sh   a function Name() or a section, a line "# ---...--- Name"
#   *.py   a function def Name(
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
doc="${1:-$ROOT/docs/guarantees.md}"
[ -f "$doc" ] || { echo "check_guarantees: no $doc" >&2; exit 1; }

failures=0
fail() {
    echo "check_guarantees: $*" >&2
    failures=$((failures + 1))
}

# A name as a literal part of an extended regular expression.
literal() {
    printf '%s' "$1" | sed 's/[][\\.*^$(){}+?|/]/\\&/g'
}

# Whether the row `name` is in `file` (see above).
has_row() {  # <file> <name>
    local file=$1 name=$2 suite test
    case "$file" in
        *.cpp)
            [[ "$name" == *.* ]] || return 1
            suite=$(literal "${name%%.*}") test=$(literal "${name#*.}")
            grep -Eq "^[[:space:]]*TEST(_F|_P)?\([[:space:]]*$suite[[:space:]]*,[[:space:]]*$test[[:space:]]*\)" "$file" && return 0
            # QtTest: the slot after the class's own line.
            awk -v class="^class $suite([[:space:]:{]|\$)" -v slot="^[[:space:]]*void $test[[:space:]]*[(][)]" \
                '$0 ~ class { inside = 1 } inside && $0 ~ slot { found = 1 } END { exit !found }' "$file"
            ;;
        *.sh)
            grep -Eq "^[[:space:]]*(function[[:space:]]+)?$(literal "$name")[[:space:]]*\(\)" "$file" && return 0
            grep -Eq "^# -{3,} $(literal "$name")[[:space:]]*\$" "$file"
            ;;
        *.py)
            grep -Eq "^[[:space:]]*def $(literal "$name")\(" "$file"
            ;;
        *)
            return 1
            ;;
    esac
}

# Every row named, with the line it is on: "<line>\t<path:Name>".
rows=$(awk '{
    line = $0
    while (match(line, /`[^`]+`/)) {
        ref = substr(line, RSTART + 1, RLENGTH - 2)
        line = substr(line, RSTART + RLENGTH)
        if (ref ~ /^[A-Za-z0-9_.\/-]+\.(cpp|sh|py):[^ ]/)
            print NR "\t" ref
    }
}' "$doc")
[ -n "$rows" ] || fail "$doc names no row at all: is it the file, and are its rows written \`path:Name\`?"

checked=0
while IFS=$'\t' read -r line ref; do
    [ -n "$ref" ] || continue
    file=${ref%%:*} name=${ref#*:}
    checked=$((checked + 1))
    if [ ! -f "$ROOT/$file" ]; then
        fail "$doc:$line: no file $file (for $ref)"
    elif ! has_row "$ROOT/$file" "$name"; then
        fail "$doc:$line: no row $name in $file"
    fi
done <<< "$rows"

# Every promise names a row or says it has none. A promise is a bullet at
# the left margin under a "## " heading, with the lines indented under it.
while IFS=$'\t' read -r line text; do
    fail "$doc:$line: a promise with no row named and no \"no row\": $text"
done < <(awk '
    function close_item() {
        if (start && !(item ~ /`[A-Za-z0-9_.\/-]+\.(cpp|sh|py):[^`]+`/ || item ~ /[Nn]o row/))
            print start "\t" substr(first, 1, 80)
        start = 0
    }
    /^## / { close_item(); promises = 1; next }
    promises && /^- / { close_item(); start = NR; first = $0; item = $0; next }
    start && /^[ \t]+[^ \t]/ { item = item " " $0; next }
    { close_item() }
    END { close_item() }
' "$doc")

if [ $failures -ne 0 ]; then
    echo "check_guarantees: $failures problem(s) in $doc" >&2
    exit 1
fi
echo "guarantees: $checked rows named in ${doc#"$ROOT"/}, each found in its file"
