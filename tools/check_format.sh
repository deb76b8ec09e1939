#!/bin/sh
# Fails when a C++ source of the tree is not as clang-format makes it from .clang-format, and
# names the lines. Usage: check_format.sh [CLANG_FORMAT]; ./run format applies it.
set -eu
clang_format=${1:-clang-format}
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    files=$(git ls-files '*.cpp' '*.h')
else
    files=$(find src tests bench fuzz tools -name '*.cpp' -o -name '*.h' | sort)
fi
# shellcheck disable=SC2086 # one word per file: the tree's paths hold no blanks
exec "$clang_format" --dry-run --Werror $files
