#!/usr/bin/env python3
# Stands in for tvx-gdb-server in the GDB tool runner's tests. Each start appends its arguments, pid and
# process group as one JSON line to server-starts.jsonl beside it, then does what server-behaviour.json
# beside it says:
#   "stderr": lines written to standard error first
#   "exit_before_ready": exits with that status without a ready record
#   "ready": false never writes one (default true)
#   "lau_size": the record's unit size (default 2; null leaves it out)
#   "port": the record's port (default --server-port's; null leaves it out)
#   "exit_after_ready": exits with that status right after the record
# Otherwise it sleeps until it is killed. The record's target and probe are the last two arguments.
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
try:
    with open(os.path.join(here, 'server-behaviour.json')) as f:
        behaviour = json.load(f)
except FileNotFoundError:
    behaviour = {}

arguments = sys.argv[1:]
with open(os.path.join(here, 'server-starts.jsonl'), 'a') as starts:
    starts.write(json.dumps({'argv': arguments, 'pid': os.getpid(), 'pgid': os.getpgid(0)}) + '\n')

for line in behaviour.get('stderr', []):
    print(line, file=sys.stderr, flush=True)
if 'exit_before_ready' in behaviour:
    sys.exit(behaviour['exit_before_ready'])
if behaviour.get('ready', True):
    port = 0
    for argument in arguments:
        if argument.startswith('--server-port='):
            port = int(argument[len('--server-port='):])
    port = behaviour.get('port', port)
    record = {'v': 1, 'event': 'ready', 'tool': 'tvx-gdb-server 2.5.1-1', 'port': port,
              'target': arguments[-2] if len(arguments) >= 2 else '',
              'emu_port': arguments[-1] if arguments else '', 'non_intrusive': '--non-intrusive' in arguments,
              'lau_size': behaviour.get('lau_size', 2)}
    record = {name: value for name, value in record.items() if value is not None}
    print(json.dumps(record), flush=True)
    print('GDB server started. Press Ctrl-C to abort.', file=sys.stderr, flush=True)
    if 'exit_after_ready' in behaviour:
        sys.exit(behaviour['exit_after_ready'])
while True:
    time.sleep(60)
