#!/usr/bin/env bash
# Runs shellcheck on every shell script of the repository: files named *.sh and files
# whose first line starts a shell, below the folders that hold scripts.
# Usage: shellcheck-all.sh SHELLCHECK SOURCE_DIR
set -euo pipefail
shellcheck=$1
cd "$2"

scripts=()
while IFS= read -r -d '' file; do
  case $file in
    *.sh) scripts+=("$file") ;;
    *) if head -n 1 "$file" | grep -Eq '^#!.*/(env +)?(ba|da)?sh( |$)'; then scripts+=("$file"); fi ;;
  esac
done < <(find scripts bench tests .ci -type f -not -name '*.py' -not -name '*.cpp' -not -name '*.h' -print0 | sort -z)

[ ${#scripts[@]} -gt 0 ] || { echo "no shell scripts found" >&2; exit 1; }
printf 'checking %s\n' "${scripts[@]}"
"$shellcheck" --external-sources "${scripts[@]}"
