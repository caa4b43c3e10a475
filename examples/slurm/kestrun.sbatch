#!/bin/bash
# One shard of a Kestrun run per task of a Slurm job array. examples/slurm/submit submits it
# with a common start time and the merge job; by hand:
#   START_AT=$(( $(date +%s) + 60 )) SCENARIO=shop.har sbatch --array=0-3 kestrun.sbatch
# Settings come from the environment (sbatch passes it on): SCENARIO (required), USERS, TIME,
# FADEIN, START_AT (Unix seconds or RFC 3339), OUT (the folder for the summaries, shared by
# the nodes), KESTRUN (the program), KESTRUN_ARGS (more options, the same for every shard).
#SBATCH --job-name=kestrun
#SBATCH --array=0-3
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=kestrun-%A_%a.out
set -euo pipefail
: "${KESTRUN:=kestrun}" "${OUT:=kestrun-out}" "${USERS:=40}" "${TIME:=60}" "${FADEIN:=10}"
: "${SCENARIO:?set SCENARIO to the scenario file}" "${START_AT:=$(date +%s)}"
mkdir -p "$OUT"
# Word splitting of KESTRUN_ARGS is wanted: it holds several options.
# shellcheck disable=SC2086
exec "$KESTRUN" -sc "$SCENARIO" -vu "$USERS" -t "$TIME" -fi "$FADEIN" \
  -shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" -start-at "$START_AT" \
  -json "$OUT/shard-$SLURM_ARRAY_TASK_ID.json" ${KESTRUN_ARGS:-}
