-- RAM units, pools and placement preferences of the selected device.
local dev_flash = require("dev_flash")

local M = {}

M.BASE = 0x200E0000
M.UNIT = 0x1000

local ALL_POOLS = {
  { name = "LDA", first = 0, count = 32 },
  { name = "LPA", first = 32, count = 16 },
  { name = "CPA", first = 48, count = 16 },
  { name = "CDA", first = 64, count = 48, cpu3_only = true },
}

-- Selects the device in dev_flash, then rebuilds the pools and preferences for it.
function M.select(name)
  local ok, message = dev_flash.select(name)
  if not ok then return false, message end
  local cpu3 = dev_flash.has_cpu3
  M.pools = {}
  for _, pool in ipairs(ALL_POOLS) do
    if cpu3 or not pool.cpu3_only then M.pools[#M.pools + 1] = pool end
  end
  -- Per core and region type: (pool, direction) tried in order; "D" takes the lowest fit, "U" the highest.
  M.prefs = {
    CPU1 = { Code = { { "LPA", "U" }, { "CPA", "D" } },
             Data = cpu3 and { { "LDA", "D" }, { "CDA", "U" } } or { { "LDA", "D" } } },
    CPU2 = { Code = { { "LPA", "D" }, { "LDA", "U" } }, Data = { { "LDA", "U" } } },
  }
  if cpu3 then
    M.prefs.CPU3 = { Code = { { "CPA", "U" }, { "CDA", "D" } }, Data = { { "CDA", "D" } } }
  end
  -- Pools a pinned RAM Code region of the core may claim (nil: any pool).
  M.custom_code_pools = { CPU2 = { LPA = true, LDA = true }, CPU3 = { CPA = true, CDA = true } }
  return true
end

-- A fresh unit map, every unit unused: { pool, start, end (exclusive), used }.
function M.units()
  local units = {}
  for _, pool in ipairs(M.pools) do
    for index = pool.first, pool.first + pool.count - 1 do
      local start = M.BASE + index * M.UNIT
      units[#units + 1] = { pool = pool.name, start = start, ["end"] = start + M.UNIT, used = false }
    end
  end
  return units
end

M.select(nil)
return M
