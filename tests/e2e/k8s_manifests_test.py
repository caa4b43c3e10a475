#!/usr/bin/env python3
"""Checks the Kubernetes examples: valid YAML, and the fields their guide relies on."""
import os
import re
import sys
from datetime import datetime

try:
    import yaml
except ImportError:
    print("skipped: no YAML reader for python3 (Debian: apt-get install python3-yaml)")
    sys.exit(77)

root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples", "k8s")
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def load(name):
    with open(os.path.join(root, name)) as f:
        return [d for d in yaml.safe_load_all(f) if d is not None]


def one(docs, kind):
    found = [d for d in docs if d.get("kind") == kind]
    check(len(found) == 1, f"one {kind} expected, found {len(found)}")
    return found[0] if found else {}


def results_mount(pod):
    """The mount path of the volume backed by the results claim, and the claim's name."""
    claims = {v["name"]: v["persistentVolumeClaim"]["claimName"]
              for v in pod["volumes"] if "persistentVolumeClaim" in v}
    for m in pod["containers"][0].get("volumeMounts", []):
        if m["name"] in claims:
            return m["mountPath"], claims[m["name"]]
    return None, None


shards_docs = load("kestrun-shards.yaml")
claim = one(shards_docs, "PersistentVolumeClaim")
shards = one(shards_docs, "Job")
merge = one(load("kestrun-merge.yaml"), "Job")

# The Indexed Job: N pods at once, each a shard of N, none run twice.
spec = shards["spec"]
n = spec["completions"]
check(spec.get("completionMode") == "Indexed", "shards: completionMode Indexed")
check(spec.get("parallelism") == n, "shards: parallelism equals completions")
check(spec.get("backoffLimit") == 0, "shards: backoffLimit 0")
pod = spec["template"]["spec"]
check(pod.get("restartPolicy") == "Never", "shards: restartPolicy Never")
container = pod["containers"][0]
script = " ".join(container["command"] + container["args"])
check(f'-shard "$JOB_COMPLETION_INDEX/{n}"' in script, f"shards: -shard of {n}")
check('-start-at "$START_AT"' in script, "shards: -start-at from START_AT")
env = {e["name"]: e.get("value") for e in container.get("env", [])}
for name in ("START_AT", "USERS", "TIME", "FADEIN"):
    check(name in env and f"${name}" in script, f"shards: {name} set and used")
try:
    datetime.fromisoformat(env.get("START_AT", "").replace("Z", "+00:00"))
except ValueError:
    failures.append("shards: START_AT is not an RFC 3339 time")
mount, claim_name = results_mount(pod)
check(claim_name == claim["metadata"]["name"], "shards: results volume is the claim")
check(f'-json "{mount}/shard-$JOB_COMPLETION_INDEX.json"' in script,
      "shards: summary written to the results volume")
check("ReadWriteMany" in claim["spec"]["accessModes"], "claim: ReadWriteMany")
scenario = [v for v in pod["volumes"] if "configMap" in v]
check(len(scenario) == 1, "shards: the scenario from a ConfigMap")

# The merge reads what the shards wrote, from the same claim.
mpod = merge["spec"]["template"]["spec"]
margs = mpod["containers"][0]["command"] + mpod["containers"][0]["args"]
mmount, mclaim = results_mount(mpod)
check(mclaim == claim_name, "merge: same results claim")
check("-merge" in margs and margs[margs.index("-merge") + 1] == f"{mmount}/shard-*.json",
      "merge: -merge over the shards' files")

# The names the guide uses exist in the manifests.
with open(os.path.join(root, "README.md")) as f:
    guide = f.read()
for job in set(re.findall(r"job/([a-z0-9-]+)", guide)):
    check(job in (shards["metadata"]["name"], merge["metadata"]["name"]), f"guide: job/{job}")
for cm in re.findall(r"create configmap ([a-z0-9-]+)", guide):
    check(cm == scenario[0]["configMap"]["name"] if scenario else False, f"guide: configmap {cm}")
check("scenario.har=" in guide and "/scenario/scenario.har" in script,
      "guide: the scenario's key matches the path the shards read")
check(env.get("START_AT", "") in guide, "guide: replaces the START_AT placeholder")

for f in failures:
    print("FAILED:", f)
sys.exit(1 if failures else 0)
