-- Effect: as watch_29h85x, with a write watchpoint: sets it, lets the F29H85x CPU run until a write
-- fires it or the time runs out, then leaves the CPU halted and clears the watchpoint.
-- Inputs (globals set before require): address (required), bytes (default 4), timeout_ms (default 5000).
kind = 'write'
return require 'watch_29h85x'
