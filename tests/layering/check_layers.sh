#!/usr/bin/env bash
# Layers only point down. The platform (src/platform, the extension included) includes no header
# of the shell's areas or of the build's generated files; an area includes a header of the shell
# core (src/main) only where the table below says why.
#
#   check_layers.sh SOURCE_DIR
set -euo pipefail
src="$1/src"

# "including file  included header  why": the only includes of src/main from another area.
allowed=(
  "windows/open_window.cpp main/app_window.h suite app windows are built by the app-window builder"
  "account/account_state.h main/shell_config.h the account state is built from shell.json's settings"
  "account/account_window.cpp main/app_window.h the sign-in window carries the page API script of every shell window"
)

failed=0
while IFS=: read -r file line text; do
  echo "${file#"$src"/}:$line: the platform includes a header of another layer: $text"
  failed=1
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$src/platform" | grep -vE '#[[:space:]]*include[[:space:]]+"platform/' || true)

while IFS=: read -r file line text; do
  rel=${file#"$src"/}
  header=$(sed -E 's/.*#[[:space:]]*include[[:space:]]+"([^"]+)".*/\1/' <<<"$text")
  ok=
  for entry in "${allowed[@]}"; do
    read -r a_file a_header _ <<<"$entry"
    [ "$a_file" = "$rel" ] && [ "$a_header" = "$header" ] && ok=1
  done
  if [ -z "$ok" ]; then
    echo "$rel:$line: includes the shell core's $header, which no entry of the table allows"
    failed=1
  fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"main/' "$src" --include='*.h' --include='*.cpp' | grep -v "^$src/main/" || true)

# An entry that no longer matches an include is a stale exception.
for entry in "${allowed[@]}"; do
  read -r a_file a_header _ <<<"$entry"
  if ! grep -qE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"$a_header\"" "$src/$a_file" 2>/dev/null; then
    echo "the table allows $a_file to include $a_header, which it no longer does: take the entry out"
    failed=1
  fi
done
exit "$failed"
