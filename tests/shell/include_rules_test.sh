#!/usr/bin/env bash
# Checks that each folder includes only the layers below it, as docs/architecture.md
# draws them: the record builds on platform/ alone, the sinks on the record, the policy
# on the device's kinds, the line view on the record and the sinks and never on the
# device layer, and the bench on platform/ alone so that it stays a witness of the core.
# Every project header is named by its folder ("record/history.h"), so an include
# without one is refused too.
#   include_rules_test.sh SOURCE_DIR
set -uo pipefail
root=$1

# FOLDER: the folders its files may include, its own first.
rules=(
  "platform: platform"
  "sim: sim platform"
  "device: device platform"
  "firmware: firmware device platform"
  "record: record platform"
  "factory: factory record platform"
  "policy: policy device platform"
  "frontend: frontend policy record firmware device sim platform"
  "dashboard: dashboard factory record platform"
)

failures=0
for rule in "${rules[@]}"; do
  folder=${rule%%:*}
  read -ra folders <<<"${rule#*:}"
  allowed=" ${folders[*]} "
  [[ -d $root/$folder ]] || { echo "FAIL: no folder $folder"; failures=$((failures + 1)); continue; }
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    header=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"${rest#*:}")
    if [[ $header != */* ]]; then
      echo "FAIL: ${file#"$root"/}:$line includes \"$header\", which names no folder"
      failures=$((failures + 1))
    elif [[ $allowed != *" ${header%%/*} "* ]]; then
      echo "FAIL: ${file#"$root"/}:$line includes \"$header\"; $folder/ includes only ${folders[*]/%//}"
      failures=$((failures + 1))
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$root/$folder" \
             --include='*.cpp' --include='*.h' --include='*.in')
done

if ((failures)); then
  echo "$failures include(s) across the layers"
  exit 1
fi
echo "ok: every folder includes only the layers below it"
