-- Effect: reads only; a running C28x CPU keeps running, a halted one stays halted.
-- Emits the GDB server's status document and, when the CPU is halted, its core registers.
-- Inputs (globals set before require): register_names, the names to read (default PC, RPC, SP, ST0, ST1, ACC,
-- IER, IFR).
local report = {status = gdb.status(), registers = {}}
if report.status.state == 'halted' or report.status.state == 'breakpoint' then
  for _, name in ipairs(register_names or {'PC', 'RPC', 'SP', 'ST0', 'ST1', 'ACC', 'IER', 'IFR'}) do
    report.registers[name] = gdb.read_register(name)
  end
end
gdb.emit(report)
