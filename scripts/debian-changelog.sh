#!/usr/bin/env bash
# Prints the Debian changelog of KIV's package made from the project's history: one entry a day
# that has changes, newest first, each with the package version of that day's last change
# (VERSION+<number of commits up to it>, as the package is versioned) and that day's commit
# subjects. Outside a git checkout it prints one entry for VERSION+BUILD.
#   scripts/debian-changelog.sh SOURCE_DIR VERSION BUILD
set -euo pipefail
source_dir="$1"
version="$2"
build="$3"
maintainer="KIV developers <packages@kiv.example.com>"

# One changelog item, wrapped to Debian's 80 columns.
item() {
    fold -s -w 74 <<<"$1" | sed -e '1s/^/  * /' -e '2,$s/^/    /' -e 's/ *$//'
}

if ! git -C "$source_dir" rev-parse --verify -q HEAD >/dev/null 2>&1; then
    printf 'kiv (%s+%s) unstable; urgency=medium\n\n' "$version" "$build"
    item "Build $build of KIV $version."
    printf '\n -- %s  %s\n' "$maintainer" "$(LC_ALL=C date -u -R)"
    exit 0
fi

day=""
first=1
close_entry() {
    printf '\n -- %s  %s\n' "$maintainer" "$entry_date"
}
while IFS=$'\t' read -r commit when stamp subject; do
    if [ "$when" != "$day" ]; then
        if [ -n "$day" ]; then
            close_entry
            echo
        fi
        day="$when"
        entry_date="$stamp"
        count="$(git -C "$source_dir" rev-list --count "$commit")"
        printf 'kiv (%s+%s) unstable; urgency=medium\n\n' "$version" "$count"
        first=0
    fi
    item "$subject"
done < <(TZ=UTC git -C "$source_dir" log --first-parent --date=format-local:%Y-%m-%d \
    --format=$'%H\t%cd\t%cD\t%s' HEAD)
if [ "$first" -eq 0 ]; then
    close_entry
fi
