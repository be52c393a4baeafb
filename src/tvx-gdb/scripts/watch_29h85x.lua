-- Effect: sets a watchpoint, lets the F29H85x CPU run until it fires or the time runs out, then leaves
-- the CPU halted and clears the watchpoint. The halted PC lags the access by a few instructions.
-- Inputs (globals set before require): address (required), bytes (default 4), kind ('write', 'read' or
-- 'access'; default 'access'), timeout_ms (default 5000).
assert(address, "Set the global address before require a watch recipe.")
local length, how = bytes or 4, kind or 'access'
gdb.set_watchpoint(address, length, how)
if not gdb.cont(timeout_ms or 5000) then
  gdb.interrupt()
end
local status = gdb.status()
gdb.clear_watchpoint(address, length, how)
gdb.emit({hit = status.watch_address ~= nil, watch_address = status.watch_address, watch_kind = status.watch_kind,
          watch_pc = status.watch_pc, pc = gdb.read_register('PC'), state = status.state})
