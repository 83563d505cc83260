#!/usr/bin/env bash
# Remakes tests/data/properties with the game's own reader as the judge: a corpus of hand-edited
# server.properties files (tests/properties/make_corpus.py, seeded, so the same files every time), each file's
# reading by java.util.Properties.load as the game server does it (tests/properties/GameReading.java), and for
# each file the program's own writes of the two edits in edits.json (a settings save and an editor change,
# made by the properties_edit tool through the program's own code) with the game's reading of the written bytes.
#
#   scripts/properties-oracle.sh [BUILD_DIR]     (default build/dev, configured with the dev preset)
#
# Needs Java 17 (java, javac). The tests compare the program with these files and need no Java: rerun this
# after any change to the reader or the writer, and commit the result.
#   NAME.properties                the file as a user left it
#   NAME.json                      the game's reading of it
#   NAME.after-settings, NAME.after-editor
#                                  the program's writes of each edit (absent where the program refuses the file)
#   NAME.after-settings.json, NAME.after-editor.json
#                                  the game's reading of those writes
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
data=tests/data/properties

cmake --build "$build" --target properties_edit >/dev/null
editor="$build/tests/properties_edit"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
javac -d "$work" tests/properties/GameReading.java

find "$data" -type f ! -name edits.json -delete
python3 tests/properties/make_corpus.py "$data"

mapfile -d '' -t settings < <(python3 -c '
import json, sys
s = json.load(open(sys.argv[1]))["settings"]
sys.stdout.write("\0".join([s["difficulty"], s["gamemode"], str(s["maxPlayers"]), json.dumps(s["whitelist"])]) + "\0")' \
  "$data/edits.json")
mapfile -d '' -t changes < <(python3 -c '
import json, sys
for key, value in json.load(open(sys.argv[1]))["editor"]:
    sys.stdout.write(key + "\0" + value + "\0")' "$data/edits.json")
for file in "$data"/*.properties; do
  for edit in settings editor; do
    if [ $edit = settings ]; then args=(--settings "${settings[@]}"); else args=("${changes[@]}"); fi
    status=0
    "$editor" "$file" "${file%.properties}.after-$edit" "${args[@]}" 2>/dev/null || status=$?
    if [ $status -ne 0 ] && [ $status -ne 3 ]; then
      echo "properties_edit failed ($status) on $file" >&2
      exit 1
    fi
  done
done

shopt -s nullglob
java -cp "$work" GameReading "$data"/*.properties "$data"/*.after-settings "$data"/*.after-editor
echo "$(find "$data" -name '*.properties' | wc -l) files and their readings in $data"
