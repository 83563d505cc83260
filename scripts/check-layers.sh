#!/usr/bin/env bash
# The source folders are floors and an include runs only downwards: util and platform at the ground, core on
# them, the areas above core, commands above the areas. Fails, naming each offending line, when
# - a file under src/util/ or src/platform/ includes core/, an area or commands/;
# - a file under src/core/ includes an area or commands/;
# - a file of an area includes commands/;
# - two areas include each other (an area may use another, but only one way).
set -euo pipefail
cd "$(dirname "$0")/.."

areas=(account tunnel server install world content update)
area_pattern=$(IFS='|'; echo "${areas[*]}")
status=0

# Prints "file:line:text" for every include in the given folders that starts with one of the named folders.
includes_of() {
    local pattern=$1
    shift
    local dirs=()
    for d in "$@"; do
        [ -d "$d" ] && dirs+=("$d")
    done
    [ ${#dirs[@]} -eq 0 ] && return 0
    grep -rnE --include='*.cpp' --include='*.hpp' "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($pattern)/" \
        "${dirs[@]}" || true
}

report() {
    local message=$1 found=$2
    if [ -n "$found" ]; then
        echo "check-layers: $message" >&2
        echo "$found" >&2
        status=1
    fi
}

report "the ground floor (src/util, src/platform) includes a floor above it:" \
    "$(includes_of "core|commands|$area_pattern" src/util src/platform)"
report "src/core includes an area or the command layer:" "$(includes_of "commands|$area_pattern" src/core)"
area_dirs=()
for a in "${areas[@]}"; do area_dirs+=("src/$a"); done
report "an area includes the command layer:" "$(includes_of "commands" "${area_dirs[@]}")"

# The arrows between areas: "from to" once each, then any pair present both ways.
edges=$(for a in "${areas[@]}"; do
    includes_of "$area_pattern" "src/$a" | sed -E 's/.*#[[:space:]]*include[[:space:]]*"([a-z]+)\/.*/\1/' |
        while read -r to; do if [ "$to" != "$a" ]; then echo "$a $to"; fi; done
done | sort -u)
while read -r from to; do
    [ -z "$from" ] && continue
    if grep -qx "$to $from" <<<"$edges" && [[ "$from" < "$to" ]]; then
        report "src/$from and src/$to include each other:" \
            "$(includes_of "$to" "src/$from")"$'\n'"$(includes_of "$from" "src/$to")"
    fi
done <<<"$edges"

[ $status -eq 0 ] && echo "check-layers: clean"
exit $status
