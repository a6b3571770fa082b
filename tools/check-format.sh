#!/usr/bin/env bash
# Fails when a tracked C++ file differs from the tree's .clang-format style.
# Run tools/check-format.sh --fix to rewrite the files in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "Formatting differs from .clang-format; tools/check-format.sh --fix mends it." >&2
  exit 1
fi
echo "Formatting: ${#files[@]} files follow .clang-format."
