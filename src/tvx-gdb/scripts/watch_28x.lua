-- Effect: as watch_29h85x on a C28x CPU (with ERAD): sets a watchpoint, lets the CPU run until it fires or
-- the time runs out, then leaves the CPU halted and clears the watchpoint. Addresses are word addresses
-- as the .map file prints them.
-- Inputs (globals set before require): address (required), bytes (default 2, one word), kind ('write',
-- 'read' or 'access'; default 'access'), timeout_ms (default 5000).
bytes = bytes or 2
return require 'watch_29h85x'
