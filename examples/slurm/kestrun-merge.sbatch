#!/bin/bash
# Merges the shards' summaries into one report once the array has ended (submitted with
# --dependency=afterany:<array job> by examples/slurm/submit). Its output file holds the
# console report; OUT/merged.json the merged summary. Exit status 3: a threshold failed.
# MERGE_ARGS adds options, such as -detail, -pdf, -th 'p95<500' or -merge-partial.
#SBATCH --job-name=kestrun-merge
#SBATCH --ntasks=1
#SBATCH --output=kestrun-merge-%j.out
set -euo pipefail
: "${KESTRUN:=kestrun}" "${OUT:=kestrun-out}"
# shellcheck disable=SC2086
exec "$KESTRUN" -merge "$OUT/shard-*.json" -json "$OUT/merged.json" ${MERGE_ARGS:-}
