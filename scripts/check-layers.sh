#!/usr/bin/env bash
# Checks that the source tree keeps its floors:
#
#   base < platform < engine < app < ui, tools
#
# A file may include ("…") from its own floor and the floors beneath it,
# never from one above, nor from the other room of the top floor (ui and the
# tools stand side by side). Only platform/ may include one system's side
# (a *_posix or *_win32 file), and base/ names no system header at all.
# Tests, benchmarks and fuzz targets live outside src/ and may include any
# floor. Every fault is printed as FILE:LINE: what; the exit status is 1
# when there is one.
#
#   scripts/check-layers.sh [SRC]     checks SRC (default: src)
#   scripts/check-layers.sh --self-test
#                                     plants one wrong include at a time in
#                                     a copy of src/ and checks that each is
#                                     caught, naming its file and line
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A FLOOR=([base]=0 [platform]=1 [engine]=2 [app]=3 [ui]=4 [tools]=4)

check() {
  local src=$1 faults=0 file rel own own_floor line text target to to_floor
  while IFS= read -r -d '' file; do
    rel=${file#"$src"/}
    if ((${FLOOR[${rel%%/*}]:--1} < 0)); then
      echo "$file: in no floor (base, platform, engine, app, ui, tools)"
      faults=$((faults + 1))
    fi
  done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.h.in' \) -print0)
  while IFS=: read -r file line text; do
    rel=${file#"$src"/}
    own=${rel%%/*}
    own_floor=${FLOOR[$own]:--1}
    ((own_floor >= 0)) || continue
    if [[ $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\" ]]; then
      target=${BASH_REMATCH[1]}
      to=${target%%/*}
      to_floor=${FLOOR[$to]:--1}
      if [[ $target != */* ]] || ((to_floor < 0)); then
        echo "$file:$line: includes \"$target\", which is in no floor"
      elif ((to_floor > own_floor)); then
        echo "$file:$line: includes \"$target\": $to is a floor above $own"
      elif ((to_floor == own_floor)) && [[ $to != "$own" ]]; then
        echo "$file:$line: includes \"$target\": $to stands beside $own, not beneath it"
      elif [[ $own != platform && $target =~ _(posix|win32)\.[a-z]+$ ]]; then
        echo "$file:$line: includes \"$target\", one system's side, outside platform/"
      else
        continue
      fi
      faults=$((faults + 1))
    elif [[ $own == base && $text =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\<(windows\.h|unistd\.h|fcntl\.h|sys/[^>]*)\> ]]; then
      echo "$file:$line: includes <${BASH_REMATCH[1]}>: base makes no system call"
      faults=$((faults + 1))
    fi
  done < <(grep -rHn --include='*.h' --include='*.cpp' --include='*.h.in' '^[[:space:]]*#[[:space:]]*include' "$src" | sort -t: -k1,1 -k2,2n)
  if ((faults > 0)); then
    echo "check-layers: $faults wrong include(s) under $src"
    return 1
  fi
  echo "check-layers: every include under $src keeps to its floor"
}

self_test() {
  local tmp fails=0 plant file line want out
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' RETURN
  # FILE|INCLUDE LINE|what the message must say
  local plants=(
    'base/utf8.h|#include "engine/manifest/manifest.h"|engine is a floor above base'
    'base/log.cpp|#include <unistd.h>|base makes no system call'
    'platform/fs.h|#include "app/config.h"|app is a floor above platform'
    'engine/manifest/manifest.cpp|#include "app/config.h"|app is a floor above engine'
    'engine/manifest/sha256.cpp|#include "platform/flock_posix.h"|one system'"'"'s side, outside platform/'
    'app/config.cpp|#include "ui/theme.h"|ui is a floor above app'
    'ui/theme.cpp|#include "tools/common.h"|tools stands beside ui'
    'app/relocate.cpp|#include "relocate.h"|which is in no floor'
  )
  cp -r src "$tmp/src"
  for plant in "${plants[@]}"; do
    IFS='|' read -r file line want <<<"$plant"
    cp "src/$file" "$tmp/src/$file"
    # After the file's last include, so the line number is a real one.
    local at
    at=$(grep -n '^#include' "$tmp/src/$file" | tail -1 | cut -d: -f1)
    sed -i "${at}a $line" "$tmp/src/$file"
    at=$((at + 1))
    if out=$(check "$tmp/src"); then
      echo "self-test: planting $line in $file was not caught"
      fails=$((fails + 1))
    elif ! grep -qF "$tmp/src/$file:$at: " <<<"$out" || ! grep -qF "$want" <<<"$out"; then
      echo "self-test: planting $line in $file gave:"
      echo "$out"
      fails=$((fails + 1))
    fi
    cp "src/$file" "$tmp/src/$file"
  done
  if ! out=$(check src); then
    echo "self-test: the tree itself fails:"
    echo "$out"
    fails=$((fails + 1))
  fi
  if ((fails > 0)); then
    return 1
  fi
  echo "check-layers self-test: ${#plants[@]} planted includes caught, each by file and line"
}

if [[ ${1:-} == --self-test ]]; then
  self_test
else
  check "${1:-src}"
fi
