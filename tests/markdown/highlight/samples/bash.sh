#!/usr/bin/env bash
# Back up a folder, keeping the last five copies.
set -euo pipefail

src="${1:-$HOME/notes}"
dest=/var/backups/notes
stamp=$(date +%Y%m%d-%H%M%S)
readonly KEEP=5

log() { printf '%s %s\n' "$(date -Is)" "$*" >&2; }

if [[ ! -d "$src" ]]; then
  log "no such folder: $src"
  exit 1
fi

mkdir -p "$dest"
tar -czf "$dest/notes-$stamp.tar.gz" -C "$src" . 2>/dev/null || { log "tar failed"; exit 2; }

count=0
for f in $(ls -1t "$dest"/notes-*.tar.gz); do
  count=$((count + 1))
  (( count > KEEP )) && rm -f -- "$f"
done

case "$stamp" in
  *-00*) echo "midnight run" ;;
  *) : ;;
esac

cat <<EOT | tee -a "$dest/log.txt"
backup of $src done at $stamp
EOT
while read -r line; do echo "${line^^}"; done < /etc/hostname
arr=(one two "three four")
echo "${#arr[@]} items, first=${arr[0]}"
