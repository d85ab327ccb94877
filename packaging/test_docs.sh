#!/usr/bin/env bash
# Checks the README and docs/: every relative link names a file that exists, and every link
# to a heading (#english, say) names a heading of the file it points into. The reference
# material moved into docs/, and a link left pointing at a section that moved is what breaks.
#
# Usage: test_docs.sh SOURCE_DIR
set -uo pipefail
source_dir=${1:?usage: test_docs.sh SOURCE_DIR}
cd "$source_dir" || exit 2
failures=0

# The anchor GitHub-style markdown gives a heading: lower case, spaces to hyphens, punctuation
# other than hyphens and underscores dropped (letters of any script stay).
anchors_of() {
    sed -n 's/^#\{1,6\} \(.*\)$/\1/p' "$1" | tr '[:upper:]' '[:lower:]' |
        sed 's/[][!"#$%&'"'"'()*+,./:;<=>?@\\^`{|}~]//g; s/ /-/g'
}

for file in README.md docs/*.md; do
    dir=$(dirname "$file")
    while IFS= read -r target; do
        path=${target%%#*}
        anchor=${target#"$path"}
        anchor=${anchor#\#}
        [[ -z "$path" ]] && path=$(basename "$file")
        resolved=$dir/$path
        if [[ ! -e "$resolved" ]]; then
            echo "FAIL: $file links to $target, which does not exist"
            failures=$((failures + 1))
            continue
        fi
        if [[ -n "$anchor" && "$resolved" == *.md ]] && ! anchors_of "$resolved" | grep -qxF "$anchor"; then
            echo "FAIL: $file links to $target, a heading $resolved does not have"
            failures=$((failures + 1))
        fi
    done < <(grep -o '\](\([^)]*\))' "$file" | sed 's/^](\(.*\))$/\1/' | grep -v '^[a-z]*://')
done
((failures == 0)) && echo "ok: every link of the README and docs/ leads somewhere"
((failures == 0))
