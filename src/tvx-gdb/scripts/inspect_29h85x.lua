-- Effect: reads only. Emits values read from F29H85x memory: at an address, or over a symbol of the --elf
-- file (as many values as its size holds unless count is given).
-- Inputs (globals set before require): address or symbol_name (one of them), count (default 1), width (bytes
-- per value: 1, 2 or 4; default 4).
local size = width or 4
local at, n, name = address, count, nil
if symbol_name then
  local found = gdb.symbol(symbol_name)
  at, name = found.address, found.name
  n = n or math.max(1, found.size // size)
end
assert(at, "Set the global address or symbol_name before require 'inspect_29h85x'.")
gdb.emit({address = at, symbol = name, width = size, values = gdb.read_memory(at, n or 1, size)})
