#!/usr/bin/env bash
# Checks that the source tree keeps its floors:
#
#   base < platform < engine < app < ui, tools
#
# A file may include ("…") from its own floor and the floors beneath it,
# never from one above, nor from its neighbour on the top floor (ui and the
# tools stand side by side). Only platform/ may include one system's side
# (a *_posix or *_win32 file), and base/ names no system header at all.
#
# Inside the engine the same holds between its rooms, the sub-folders of
# src/engine/ (each a library of its own, src/engine/*/CMakeLists.txt):
#
#   engine/manifest, engine/progress < engine/line < engine/install
#     < engine/delta < engine/ (the top room: the files of src/engine/ itself)
#
# A room may include from itself and the rooms beneath it, never from one
# above, nor from the room beside it (manifest and progress stand side by
# side). A file in a sub-folder of src/engine/ that is no room is a fault.
#
# Tests, benchmarks and fuzz targets live outside src/ and may include any
# floor and room. Every fault is printed as FILE:LINE: what (FILE: what for
# a file in no floor or room); the exit status is 1 when there is one.
#
#   scripts/check-layers.sh [SRC]     checks SRC (default: src)
#   scripts/check-layers.sh --self-test
#                                     plants one wrong include at a time in
#                                     a copy of src/ and checks that each is
#                                     caught, naming its file and line; and
#                                     a file in a folder of the engine that
#                                     is no room
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A FLOOR=([base]=0 [platform]=1 [engine]=2 [app]=3 [ui]=4 [tools]=4)
# The rooms of a floor that has them, by level; the floor's own name is
# its top room, the files directly in its folder.
#   engine/manifest  the manifest and what guards it: document, signature,
#                    serials, expiry, launcher records, safe paths,
#                    addresses, the chunk cut rule, SHA-256, build constants
#   engine/progress  what a run reports: events, the reporter, rates
#   engine/line      the HTTPS client, batches, proxies, retries, the limit
#   engine/install   a run's staging files, writers, installation, space,
#                    files in use, the record of installed files
#   engine/delta     chunk scans, local chunks, the codec, chunk transfers,
#                    files put together from chunks
#   engine           the check, the download, the worker, the launcher's
#                    update, the staging folder's tidying
declare -A ROOM=([engine/manifest]=0 [engine/progress]=0 [engine/line]=1 [engine/install]=2 [engine/delta]=3
                 [engine]=4)

# Sets REPLY to the room of PATH (relative to src/, a file or an include),
# "" when its floor has no rooms, "?" when it lies in a sub-folder that is
# no room.
room_of() {
  local path=$1 floor=${1%%/*} rest
  REPLY=
  [[ -n ${ROOM[$floor]+set} ]] || return 0
  rest=${path#"$floor"/}
  if [[ $rest != */* ]]; then
    REPLY=$floor
  elif [[ -n ${ROOM[$floor/${rest%%/*}]+set} ]]; then
    REPLY=$floor/${rest%%/*}
  else
    REPLY='?'
  fi
}

# The rooms of FLOOR, the top one first, as a message names them.
rooms_of() {
  local room
  for room in "${!ROOM[@]}"; do
    [[ $room == "$1" || $room == "$1"/* ]] && echo "${ROOM[$room]} $room/"
  done | sort -k1,1nr -k2,2 | cut -d' ' -f2 | paste -sd, | sed 's/,/, /g'
}

check() {
  local src=$1 faults=0 file rel own own_floor own_room line text target to to_floor to_room
  while IFS= read -r -d '' file; do
    rel=${file#"$src"/}
    room_of "$rel"
    if ((${FLOOR[${rel%%/*}]:--1} < 0)); then
      echo "$file: in no floor (base, platform, engine, app, ui, tools)"
      faults=$((faults + 1))
    elif [[ $REPLY == '?' ]]; then
      echo "$file: in no room of ${rel%%/*} ($(rooms_of "${rel%%/*}"))"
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
      room_of "$target"
      to_room=$REPLY own_room=
      if [[ $to == "$own" ]]; then
        room_of "$rel"
        own_room=$REPLY
      fi
      if [[ $target != */* ]] || ((to_floor < 0)); then
        echo "$file:$line: includes \"$target\", which is in no floor"
      elif ((to_floor > own_floor)); then
        echo "$file:$line: includes \"$target\": $to is a floor above $own"
      elif ((to_floor == own_floor)) && [[ $to != "$own" ]]; then
        echo "$file:$line: includes \"$target\": $to stands beside $own, not beneath it"
      elif [[ $to_room == '?' ]]; then
        echo "$file:$line: includes \"$target\", which is in no room of $to ($(rooms_of "$to"))"
      elif [[ -n $own_room && $own_room != '?' ]] && ((${ROOM[$to_room]} > ${ROOM[$own_room]})); then
        echo "$file:$line: includes \"$target\": $to_room/ is a room above $own_room/"
      elif [[ -n $own_room && $own_room != '?' && $to_room != "$own_room" ]] && ((${ROOM[$to_room]} == ${ROOM[$own_room]})); then
        echo "$file:$line: includes \"$target\": $to_room/ stands beside $own_room/, not beneath it"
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
  echo "check-layers: every include under $src keeps to its floor and room"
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
    'engine/manifest/manifest.cpp|#include "engine/line/patch_client.h"|engine/line/ is a room above engine/manifest/'
    'engine/install/body_writer.h|#include "engine/delta/chunk_assembly.h"|engine/delta/ is a room above engine/install/'
    'engine/delta/chunk_transfer.cpp|#include "engine/patch_download.h"|engine/ is a room above engine/delta/'
    'engine/progress/progress.h|#include "engine/manifest/url.h"|engine/manifest/ stands beside engine/progress/'
    'engine/line/retry.cpp|#include "engine/wire/socket.h"|which is in no room of engine'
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
    elif ! grep -F "$tmp/src/$file:$at: " <<<"$out" | grep -qF "$want"; then
      echo "self-test: planting $line in $file gave:"
      echo "$out"
      fails=$((fails + 1))
    fi
    cp "src/$file" "$tmp/src/$file"
  done
  # A file in a sub-folder of the engine that is no room.
  local stray=$tmp/src/engine/wire/socket.h
  mkdir -p "${stray%/*}"
  echo '#pragma once' >"$stray"
  if out=$(check "$tmp/src"); then
    echo "self-test: a file in engine/wire/ was not caught"
    fails=$((fails + 1))
  elif ! grep -qF "$stray: in no room of engine" <<<"$out"; then
    echo "self-test: a file in engine/wire/ gave:"
    echo "$out"
    fails=$((fails + 1))
  fi
  rm -r "${stray%/*}"
  if ! out=$(check src); then
    echo "self-test: the tree itself fails:"
    echo "$out"
    fails=$((fails + 1))
  fi
  if ((fails > 0)); then
    return 1
  fi
  echo "check-layers self-test: ${#plants[@]} planted includes caught, each by file and line, and a file in no room"
}

if [[ ${1:-} == --self-test ]]; then
  self_test
else
  check "${1:-src}"
fi
