#!/usr/bin/env bash
# Makes the documentation corpus that tvx-agent serves from the user manual in docs/:
#   doc/regen.sh [--docs <manual directory>] <corpus directory>
# The build runs it into bin/tvx-agent-share/reference/_corpus; a fault of the manual (a link to a missing
# heading, a command section without its options table) is named by file and line, and nothing is written.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
exec python3 "$here/corpus.py" "$@"
