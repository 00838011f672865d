#!/usr/bin/env bash
# Layers only point down. The platform (src/platform, the extension included) includes no header
# of the shell's areas or of the build's generated files; within it, a component includes only
# the components below it, and the pure helpers no toolkit or network library; an area includes a
# header of the shell core (src/main) only where the table below says why.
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

# The platform's components, lowest first: "component  the components its files may include".
# Each component's CMakeLists.txt links the same ones (its own libraries obx_platform_<name>).
components=(
  "base"
  "runtime base"
  "http base"
  "credentials base runtime"
  "webview base runtime webext"
  "webext base"
  "updater base runtime http webview"
)
# Headers of the libraries that the pure helpers never touch.
no_base='<(gtk|gdk|gdk-pixbuf|webkit2|jsc|JavaScriptCore|libsoup|libsecret|curl)/|<microhttpd\.h>'

for f in "$src"/platform/*; do
  [ -f "$f" ] && [ "$(basename "$f")" != CMakeLists.txt ] &&
    { echo "platform/$(basename "$f"): every platform file belongs to a component's folder"; failed=1; }
done
known=()
for component in "${components[@]}"; do
  read -r name below <<<"$component"
  known+=("$name")
  dir="$src/platform/$name"
  [ -d "$dir" ] || { echo "platform/$name: the component's folder is missing"; failed=1; continue; }
  while IFS=: read -r file line text; do
    used=$(sed -E 's/.*#[[:space:]]*include[[:space:]]+"platform\/([^/"]+)\/.*/\1/' <<<"$text")
    case " $name $below " in
      *" $used "*) ;;
      *) echo "${file#"$src"/}:$line: $name includes a header of $used, which is not below it"
         failed=1 ;;
    esac
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"platform/' "$dir" || true)
  if [ "$name" = base ]; then
    while IFS=: read -r file line text; do
      echo "${file#"$src"/}:$line: a pure helper includes a toolkit's or a network library's header: $text"
      failed=1
    done < <(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+($no_base)" "$dir" || true)
  fi
  # What the component's library links of the platform is what its files may include.
  if [ -f "$dir/CMakeLists.txt" ] && [ "$name" != webext ]; then
    linked=$({ grep -oE 'obx_platform_[a-z]+' "$dir/CMakeLists.txt" || true; } |
             sed 's/^obx_platform_//' | { grep -vx "$name" || true; } | sort -u | tr '\n' ' ')
    want=$(tr ' ' '\n' <<<"$below" | { grep -vxE 'webext|' || true; } | sort -u | tr '\n' ' ')
    if [ "$linked" != "$want" ]; then
      echo "platform/$name/CMakeLists.txt links the components [${linked% }], its table entry says [${want% }]"
      failed=1
    fi
  fi
done
for d in "$src"/platform/*/; do
  d=$(basename "$d")
  case " ${known[*]} " in
    *" $d "*) ;;
    *) echo "platform/$d: a component folder that the table above does not know"; failed=1 ;;
  esac
done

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
