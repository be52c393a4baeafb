#!/usr/bin/env python3
# A stand-in for tvx-gdb that the agent's test tools run: it leaves its process id in child.pid beside
# itself, then waits until a file "release" appears there (or five minutes pass), prints a result document
# whose result is "released" and exits with status 0.
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
pid_file = os.path.join(here, "child.pid")
with open(pid_file + ".tmp", "w") as out:
    out.write(str(os.getpid()))
os.replace(pid_file + ".tmp", pid_file)
deadline = time.monotonic() + 300
while not os.path.exists(os.path.join(here, "release")) and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps({"report": "tvx-gdb-result", "report_version": 1, "exit_code": 0, "result": "released"}))
sys.exit(0)
