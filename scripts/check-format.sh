#!/usr/bin/env bash
# Checks that every C and C++ source of ours is formatted as .clang-format says; on a difference, lists the
# files and prints the command that formats them.
#     scripts/check-format.sh          check (what CI runs)
#     scripts/check-format.sh --fix    format the files in place
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh"
mapfile -t files < <(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [[ ${1:-} == --fix ]]; then
    clang-format -i "${files[@]}"
    exit 0
fi
unformatted=()
for file in "${files[@]}"; do
    clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done
if (( ${#unformatted[@]} > 0 )); then
    echo "Not formatted as .clang-format says (${#unformatted[@]} files):"
    printf '  %s\n' "${unformatted[@]}"
    echo "Format them with: scripts/check-format.sh --fix"
    exit 1
fi
echo "Formatting: all ${#files[@]} C and C++ files as .clang-format says"
