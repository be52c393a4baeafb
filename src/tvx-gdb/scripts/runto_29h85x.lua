-- Effect: halts the F29H85x CPU, runs it to an address through a breakpoint that is cleared afterwards,
-- and leaves it halted: there, or where it was stopped when the time ran out first.
-- Inputs (globals set before require): address (required), timeout_ms (default 5000).
assert(address, "Set the global address before require 'runto_29h85x'.")
local reached, pc = gdb.run_to(address, timeout_ms or 5000)
gdb.emit({reached = reached, pc = pc, state = gdb.status().state})
