-- Effect: reads only; a running F29H85x CPU keeps running, a halted one stays halted.
-- Emits the GDB server's status document and, when the CPU is halted, its control registers.
-- Inputs (globals set before require): register_names, the names to read (default PC, RPC, DSTS, ESTS).
local status = gdb.status()
local halted = status.state == 'halted' or status.state == 'breakpoint'
local values = {}
for _, name in ipairs(halted and (register_names or {'PC', 'RPC', 'DSTS', 'ESTS'}) or {}) do
  values[name] = gdb.read_register(name)
end
gdb.emit({status = status, registers = values})
