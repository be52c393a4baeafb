-- Runs before every target script with the full standard library, and returns the only names the
-- script sees. The native probe functions and `instance` stay in the real globals, out of the script's reach.
local format = string.format
local clock = os.clock
local sort = table.sort
local unpack = table.unpack

local function is_positional_key(key)
  return type(key) == "number" or (type(key) == "string" and tonumber(key) ~= nil)
end

-- fmt % args: printf-style formatting, with named placeholders %(key)spec taken from a table.
getmetatable("").__mod = function(fmt, args)
  if args == nil or args == false then
    return fmt
  end
  if type(args) ~= "table" then
    return format(fmt, args)
  end
  local named, positional = false, false
  for key in pairs(args) do
    if is_positional_key(key) then positional = true else named = true end
  end
  if named and positional then
    error("Cannot mix named placeholders and positional arguments in the same format string", 2)
  end
  if named then
    return (fmt:gsub("%%%(([%w_]+)%)([%d%.%-%+# ]*[sdioxXeEfFgGcp%%])", function(key, spec)
      local value = args[key]
      if value == nil then
        return nil
      end
      return format("%" .. spec, value)
    end))
  end
  if positional then
    local keys = {}
    for key in pairs(args) do keys[#keys + 1] = key end
    sort(keys, function(a, b) return tonumber(a) < tonumber(b) end)
    local values = {}
    for i, key in ipairs(keys) do values[i] = args[key] end
    return format(fmt, unpack(values, 1, #keys))
  end
  return fmt
end

local function sleep(seconds)
  local start = clock()
  while clock() - start <= seconds do
  end
end

local emu = {}
function emu.read_memory(_, ...) return read_memory(instance, ...) end
function emu.write_memory(_, address, data, ...)
  if type(data) == "table" and #data == 0 then
    error("write_memory called with no data.", 0)
  end
  return write_memory(instance, address, data, ...)
end
function emu.read_register(_, ...) return read_register(instance, ...) end
function emu.write_register(_, ...) return write_register(instance, ...) end
function emu.halt(_) return halt(instance) end
function emu.reset(_) return reset(instance) end
function emu.step(_) return step(instance) end
function emu.run_free(_) return run_free(instance) end
emu.runFree = emu.run_free
function emu.set_parameter(_, ...) return set_parameter(instance, ...) end

return {
  print = print,
  error = error,
  type = type,
  tonumber = tonumber,
  format = format,
  clock = clock,
  sleep = sleep,
  emu = emu,
}
