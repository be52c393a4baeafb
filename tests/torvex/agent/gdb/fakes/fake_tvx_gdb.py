#!/usr/bin/env python3
# Stands in for tvx-gdb in the GDB tool runner's tests. Each run appends how it was started (its arguments,
# its standard input, TORVEX_PARENT_PID, its pid) as one JSON line to client-runs.jsonl beside it, then does
# what client-behaviour.json beside it says:
#   "stderr", "stdout": texts written as they stand, standard error first
#   "stderr_bytes", "stdout_bytes": that many bytes of 'e' or 'o' after them
#   "random_seed": both streams and the exit status from a generator seeded with it instead
#   "exit": the exit status (default 0)
#   "hang": sleeps until it is killed instead of exiting
import json
import os
import random
import signal
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))


def load_behaviour():
    try:
        with open(os.path.join(here, 'client-behaviour.json')) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


def random_value(rng, depth):
    kind = rng.randint(0, 7 if depth < 4 else 4)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False])
    if kind == 2:
        return rng.randint(-2**63, 2**64 - 1)
    if kind == 3:
        return rng.random() * 10 ** rng.randint(-5, 300)
    if kind == 4:
        return ''.join(chr(rng.randint(1, 0x2FF)) for _ in range(rng.randint(0, 20)))
    if kind == 5:
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 4))]
    return {'k%d' % i: random_value(rng, depth + 1) for i in range(rng.randint(0, 4))}


def random_document(rng):
    document = {'report': 'tvx-gdb-result', 'report_version': 1, 'tool': 'tvx-gdb 2.5.1-1',
                'exit_code': rng.choice([0, 1, 5, 7, 300, -1])}
    for name in ('layer', 'error', 'traceback', 'result'):
        if rng.random() < 0.6:
            document[name] = rng.choice([random_value(rng, 0), 'server', 'client', 'Error: x', 'a.\nb'])
    return json.dumps(document).encode()


def random_stream(rng):
    if rng.random() < 0.3:
        return random_document(rng) + rng.choice([b'', b'\n', b'  \n', b'x'])
    pieces = []
    for _ in range(rng.randint(0, 8)):
        kind = rng.randint(0, 6)
        if kind == 0:
            pieces.append(bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 300))))
        elif kind == 1:
            pieces.append(json.dumps(random_value(rng, 0)).encode())
        elif kind == 2:
            pieces.append(random_document(rng)[:rng.randint(0, 80)])
        elif kind == 3:
            pieces.append(b'  Error: ' + bytes(rng.randint(32, 126) for _ in range(rng.randint(0, 60))) + b'\n')
        elif kind == 4:
            pieces.append(rng.choice([b'Bootfile not found\n', b'Duplicate configuration x\n',
                                      b'Duplicate load method\n', b'\n', b'\r\n', b'\xff\xfe\xc3', b'\\"', b'\t']))
        elif kind == 5:
            pieces.append(random_document(rng))
        else:
            pieces.append(rng.choice([b' ', b'x', b'\xe2\x82\xac', b'\n']) * rng.randint(0, 5000))
    return b''.join(pieces)


behaviour = load_behaviour()
standard_input = sys.stdin.buffer.read()
record = {'argv': sys.argv[1:], 'stdin': standard_input.decode('utf-8', 'replace'),
          'parent_pid': os.environ.get('TORVEX_PARENT_PID'), 'pid': os.getpid()}
with open(os.path.join(here, 'client-runs.jsonl'), 'a') as runs:
    runs.write(json.dumps(record) + '\n')

out = sys.stdout.buffer
err = sys.stderr.buffer
status = behaviour.get('exit', 0)
if 'random_seed' in behaviour:
    rng = random.Random(behaviour['random_seed'])
    err.write(random_stream(rng))
    out.write(random_stream(rng))
    status = rng.choice([0, 0, 0, 1, 2, 5, 6, 7, 8, 16, 17, 130, 3, 255, 'signal'])
else:
    err.write(behaviour.get('stderr', '').encode())
    err.write(b'e' * behaviour.get('stderr_bytes', 0))
    out.write(behaviour.get('stdout', '').encode())
    out.write(b'o' * behaviour.get('stdout_bytes', 0))
err.flush()
out.flush()
if behaviour.get('hang'):
    while True:
        time.sleep(60)
if status == 'signal':
    os.kill(os.getpid(), signal.SIGTERM)
sys.exit(status)
