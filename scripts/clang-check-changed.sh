#!/usr/bin/env bash
# Checks with clang the test and benchmark sources a change touched since it left main, in the
# clang check's tree (`cmake --build --preset clang-check` has checked the product's sources
# there): each touched source, each source that includes a touched header of the tests or
# benchmarks by name, and with each the batch of sources it is compiled with. On main itself, or
# without a main branch to compare with, nothing is left to check. `cmake --build --preset
# clang-check-tests` checks every test and benchmark source instead. Arguments (such as -j3) go
# to the build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/clang-check

if ! base=$(git merge-base HEAD main 2>/dev/null); then
    echo "clang check of changed test sources: no main branch to compare with, nothing checked."
    exit 0
fi
mapfile -t touched < <({
    git diff --name-only --diff-filter=d "$base" -- 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h'
    git ls-files --others --exclude-standard -- 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h'
} | sort -u)

sources=()
for file in "${touched[@]}"; do
    case "$file" in
        *.cpp) sources+=("$PWD/$file") ;;
        *.h)
            header=$(basename "$file")
            while IFS= read -r includer; do
                sources+=("$PWD/$includer")
            done < <(grep -rlE --include='*.cpp' "#include \"([^\"]*/)?${header//./\\.}\"" tests bench || true)
            ;;
    esac
done
if [ ${#sources[@]} -eq 0 ]; then
    echo "clang check of changed test sources: none touched since main."
    exit 0
fi

# A source is compiled alone or in a batch file that includes it; the build's rules name the
# object each such input makes.
inputs=("${sources[@]}")
while IFS= read -r batch; do
    inputs+=("$PWD/$batch")
done < <(grep -rlF --include='unity_*_cxx.cxx' -f <(printf '#include "%s"\n' "${sources[@]}") "$build" || true)
mapfile -t objects < <(printf '%s\n' "${inputs[@]}" | sort -u |
    awk 'NR == FNR { wanted[$0] = 1; next }
         $1 == "build" && $3 ~ /^CXX_COMPILER__/ && ($4 in wanted) { sub(/:$/, "", $2); print $2 }' \
        - "$build/build.ninja" | sort -u)
if [ ${#objects[@]} -eq 0 ]; then
    echo "clang check of changed test sources: ${#sources[@]} touched, none is compiled."
    exit 0
fi
echo "clang check of changed test sources: ${#sources[@]} sources in ${#objects[@]} compiler runs."
cmake --build "$build" "$@" --target "${objects[@]}"
