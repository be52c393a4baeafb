-- Runs once in every tvx-gdb script's interpreter, before the script, with the full standard library. It
-- adds the string % operator, guards os.exit, defines sleep and builds the gdb table over the raw globals.
local format = string.format
local unpack = table.unpack
local clock = os.clock

local function is_positional_key(key)
  return type(key) == "number" or (type(key) == "string" and tonumber(key) ~= nil)
end

local function format_with_table(fmt, args)
  local named, positional = false, false
  for key in pairs(args) do
    if is_positional_key(key) then
      positional = true
    elseif type(key) == "string" then
      named = true
    end
  end
  if named and positional then
    error("Cannot mix named placeholders and positional arguments in the same format string")
  end
  if named then
    return (fmt:gsub("%%%(([%w_]+)%)([%d%.%-+# ]*[sdioxXeEfFgGcp%%])", function(name, spec)
      local value = args[name]
      if value == nil then
        return nil
      end
      return format("%" .. spec, value)
    end))
  end
  if positional then
    return format(fmt, unpack(args))
  end
  return fmt
end

-- fmt % args: printf-style formatting, with named placeholders %(name)spec taken from a table.
getmetatable("").__mod = function(fmt, args)
  if args == nil or args == false then
    return fmt
  end
  if type(args) == "table" then
    return format_with_table(fmt, args)
  end
  return format(fmt, args)
end

-- A script ends by returning or by raising an error, so that its result and exit status are always made.
os.exit = function()
  error("os.exit is not available in a tvx-gdb script; end it with return, or with error() for a failure.", 2)
end

function sleep(seconds)
  local start = clock()
  while clock() - start <= seconds do
  end
end

-- Kept here, so that a script that reassigns the globals does not change what gdb.* reach.
local handle = instance
local names = {
  "query_target", "read_memory", "write_memory", "load_binary", "create_binary", "read_register",
  "write_register", "restart", "async_cont", "step", "cont", "is_running", "remote_command", "read_object",
  "flash_erase", "flash_write", "flash_done", "emit", "registers", "status", "interrupt", "set_breakpoint",
  "clear_breakpoint", "set_watchpoint", "clear_watchpoint", "run_to", "run_to_line", "backtrace",
  "line_addresses", "symbol", "symbols", "symbol_at", "read_symbol", "members", "write_symbol", "where",
}
gdb = {}
for _, name in ipairs(names) do
  local raw = _G[name]
  gdb[name] = function(...)
    return raw(handle, ...)
  end
end
