#!/usr/bin/env bash
# Clang's lock checks (-Wthread-safety, as errors) over every translation unit of src/: a field
# marked GUARDED_BY(mu_) touched without mu_, a "...Locked" function marked REQUIRES(mu_) called
# without it, a lock not released. Syntax only, with the compile commands of the `lint` preset
# (clang++-19). See src/base/mutex.h.
#   scripts/thread_safety.sh [FILE...]   (default: every src/**/*.cpp of the build)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset lint >/dev/null
jobs=${TAVLO_CHECK_JOBS:-$(nproc)}
/usr/bin/python3 - "$jobs" "$@" <<'PY'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

jobs, wanted = int(sys.argv[1]), [os.path.abspath(f) for f in sys.argv[2:]]
src = os.path.abspath("src") + os.sep
units = []
for e in json.load(open("build/lint/compile_commands.json")):
    f = os.path.abspath(os.path.join(e["directory"], e["file"]))
    if not f.startswith(src) or (wanted and f not in wanted):
        continue
    args = e["arguments"] if "arguments" in e else shlex.split(e["command"])
    # Drop the output and the launcher; keep every flag that decides how the file parses.
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-c", "-MD", "-MMD") or a.endswith("ccache"):
            continue
        out.append(a)
    out += ["-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"]
    units.append((f, out, e["directory"]))

def check(u):
    f, cmd, cwd = u
    r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    return f, r.returncode, r.stderr

failed = 0
with ThreadPoolExecutor(jobs) as pool:
    for f, rc, err in pool.map(check, units):
        if rc != 0:
            failed += 1
            sys.stderr.write(err)
print(f"thread_safety: {len(units)} files, {failed} with errors")
if failed:
    print("Rule: every field a Mutex guards is marked GUARDED_BY(mu_) and touched only with mu_ held "
          "(MutexLock); every ...Locked() function is marked REQUIRES(mu_). See src/base/mutex.h.")
sys.exit(1 if failed else 0)
PY
