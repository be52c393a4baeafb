-- The device roster, its flash code sets and bank modes. The selected device is module state: it stays in
-- force until the next selection.
local M = {}

local MB = 0x100000
M.UNIT = 0x1000
M.CPU1_BASE = 0x10000000
M.CPU3_BASE = 0x10400000
M.PORT_SPACING = MB
M.SECTORS_PER_SET = 256
M.DEFAULT_DEVICE = "29H85xTU9,TU8"

local SET_ORDER = { "flc1_b0", "flc1_b2", "flc2_b0", "flc2_b2" }

local roster = {
  { name = "29H85xTU9,TU8", sets = 4, populated_kb = 1024, cpu3 = true },
  { name = "29H85xDU7,DU6", sets = 4, populated_kb = 1024, cpu3 = true },
  { name = "29H85xTM8,DM7,DM6", sets = 4, populated_kb = 512, cpu3 = true },
  { name = "29H85xDM4,DM3", sets = 4, populated_kb = 512, cpu3 = true },
  { name = "29P58xDU5", sets = 4, populated_kb = 1024, cpu3 = false },
  { name = "29P58xDM5", sets = 2, populated_kb = 1024, cpu3 = false },
  { name = "29P32xSM2,SM1", sets = 2, populated_kb = 1024, cpu3 = false },
  { name = "29P32xSJ1", sets = 2, populated_kb = 512, cpu3 = false },
}
local aliases = { ["29h850tu"] = "29H85xTU9,TU8" }

local by_lower = {}
for _, entry in ipairs(roster) do by_lower[entry.name:lower()] = entry end
for alias, name in pairs(aliases) do by_lower[alias] = by_lower[name:lower()] end

-- Bank mode -> the sets of each core, in address order from the core's flash base.
local function bank_modes(entry)
  if entry.sets == 2 then
    return { [0] = { CPU1 = { "flc1_b0", "flc1_b2" } }, [1] = { CPU1 = { "flc1_b0" } } }
  end
  local modes = {
    [0] = { CPU1 = { "flc1_b0", "flc1_b2", "flc2_b0", "flc2_b2" } },
    [1] = { CPU1 = { "flc1_b0", "flc2_b0" } },
  }
  if entry.cpu3 then
    modes[2] = { CPU1 = { "flc1_b0", "flc1_b2" }, CPU3 = { "flc2_b0", "flc2_b2" } }
    modes[3] = { CPU1 = { "flc1_b0" }, CPU3 = { "flc2_b0" } }
  end
  return modes
end

function M.select(name)
  local entry
  if name == nil then
    entry = by_lower[M.DEFAULT_DEVICE:lower()]
  elseif type(name) == "string" then
    entry = by_lower[name:lower()]
  end
  if not entry then
    return false, 'unknown device "' .. tostring(name) .. '"'
  end
  M.device = entry.name
  M.populated_kb = entry.populated_kb
  M.has_cpu3 = entry.cpu3
  M.sets = {}
  for i = 1, entry.sets do M.sets[i] = SET_ORDER[i] end
  M.bank_modes = bank_modes(entry)
  M.flash_base = { CPU1 = M.CPU1_BASE }
  M.cpu3_cover = nil
  if entry.cpu3 then
    M.flash_base.CPU3 = M.CPU3_BASE
    M.cpu3_cover = { M.CPU3_BASE, M.CPU3_BASE + 2 * MB }
  end
  return true
end

function M.device_names()
  local names = {}
  for _, entry in ipairs(roster) do names[#names + 1] = entry.name end
  table.sort(names)
  return names
end

-- The bank modes the selected device offers, ascending.
function M.modes()
  local modes = {}
  for mode in pairs(M.bank_modes) do modes[#modes + 1] = mode end
  table.sort(modes)
  return modes
end

-- For each set the mode offers: { set, core, start, end (exclusive) }, CPU1's first.
function M.set_ranges(mode)
  local ranges = {}
  local cores = M.bank_modes[mode]
  if not cores then return ranges end
  for _, core in ipairs({ "CPU1", "CPU3" }) do
    for position, set in ipairs(cores[core] or {}) do
      local base = M.flash_base[core]
      ranges[#ranges + 1] = { set = set, core = core, start = base + (position - 1) * MB,
                              ["end"] = base + position * MB }
    end
  end
  return ranges
end

-- The unpopulated upper part of each read port of that core in the mode: { start, end (exclusive) }.
function M.unbacked_ranges(mode, core)
  local ranges = {}
  if M.populated_kb >= 1024 then return ranges end
  local cores = M.bank_modes[mode]
  if not cores or not cores[core] then return ranges end
  for position = 1, #cores[core] do
    local port = M.flash_base[core] + (position - 1) * MB
    ranges[#ranges + 1] = { start = port + M.populated_kb * 0x400, ["end"] = port + MB }
  end
  return ranges
end

M.select(nil)
return M
