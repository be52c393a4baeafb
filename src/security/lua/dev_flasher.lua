-- The footprint of the flash kernel that programs the part: its RAM regions, its peripherals and the RAM
-- window that RAMOPEN opens to LINK1.
local dev_flash = require("dev_flash")
local dev_periph = require("dev_periph")
local dev_boot = require("dev_boot")

local M = {}

local KB = 0x400
M.RAMOPEN_START = 0x200E0000
M.RAMOPEN_END = 0x20110000 -- exclusive
M.DEFAULT_KERNEL = "29h85x-link-agnostic"

local function region(name, rtype, kb, address, shared, execute)
  return { name = name, type = rtype, size_kb = kb, address = address, shared = shared, execute = execute }
end

M.kernels = {
  ["29h85x-link-agnostic"] = {
    id = "29h85x-link-agnostic",
    description = "Torvex F29H85x flash kernel, SSU-link-agnostic build",
    devices = { "29H85xTU9,TU8", "29H85xDU7,DU6", "29P58xDU5", "29P32xSM2,SM1" },
    regions = {
      region("FlasherBss", "Data", 16, 0x200FC000, true, false),
      region("HsmStaging", "Data", 112, 0x200E0000, true, false),
      region("FlasherRuntime", "Code", 64, 0x20100000, false, true),
    },
    -- Parts without CDA: the staging area shrinks and a separate buffer takes its top.
    regions_no_cda = {
      region("FlasherBss", "Data", 16, 0x200FC000, true, false),
      region("HsmStaging", "Data", 76, 0x200E0000, true, false),
      region("HsmBuffer", "Data", 16, 0x200F8000, true, false),
      region("FlasherRuntime", "Code", 64, 0x20100000, false, true),
    },
    peripherals = { "CPU_SYS_REGS", "PER_CFG_REGS_WD_REGS", "CPUTIMER0_REGS", "CPUTIMER1_REGS", "CPUTIMER2_REGS",
                    "GPIO_DATA_REGS", "GPIO_DATA_READ_REGS", "UARTA_REGS", "ERR_AGG_REGS", "ESM_CPU1_REGS",
                    "ESM_CPU2_REGS", "ESM_CPU3_REGS", "ESM_SYS_REGS", "ESM_SAFETY_AGG_REGS", "DCC1_REGS",
                    "DCC2_REGS", "DCC3_REGS", "@hsm_flasher" },
    debug_console = { "UARTE_REGS" },
  },
}

local function built_for(kernel, device)
  for _, name in ipairs(kernel.devices) do
    if name == device then return true end
  end
  return false
end

function M.kernel_for(device)
  for _, id in ipairs(M.kernel_ids()) do
    if built_for(M.kernels[id], device) then return id end
  end
  return nil
end

function M.regions_of(kernel)
  if type(kernel) == "string" then kernel = M.kernels[kernel] end
  if not dev_flash.has_cpu3 and kernel.regions_no_cda then return kernel.regions_no_cda end
  return kernel.regions
end

function M.supported_devices()
  local seen, devices = {}, {}
  for _, kernel in pairs(M.kernels) do
    for _, device in ipairs(kernel.devices) do
      if not seen[device] then
        seen[device] = true
        devices[#devices + 1] = device
      end
    end
  end
  table.sort(devices)
  return devices
end

function M.kernel_ids()
  local ids = {}
  for id in pairs(M.kernels) do ids[#ids + 1] = id end
  table.sort(ids)
  return ids
end

function M.is_built_for(id, device)
  local kernel = M.kernels[id]
  return kernel ~= nil and built_for(kernel, device)
end

function M.not_built_message(id)
  return 'the "' .. id .. '" kernel is not built for ' .. tostring(dev_flash.device)
      .. ", so no reflash verdict can be computed for it. Kernels are shipped for: "
      .. table.concat(M.supported_devices(), ", ")
end

function M.footprint(id, debug_console)
  id = id or M.DEFAULT_KERNEL
  local kernel = M.kernels[id]
  if not kernel then return nil end
  if not built_for(kernel, dev_flash.device) then error(M.not_built_message(id)) end

  local regions = {}
  for _, r in ipairs(M.regions_of(kernel)) do
    regions[#regions + 1] = { name = r.name, start = r.address, ["end"] = r.address + r.size_kb * KB - 1,
                              execute = r.execute }
  end

  local names = {}
  for _, name in ipairs(kernel.peripherals) do names[#names + 1] = name end
  if debug_console then
    for _, name in ipairs(kernel.debug_console) do names[#names + 1] = name end
  end
  local seen, peripherals = {}, {}
  local function add(name)
    if seen[name] then return end
    local entry = dev_periph.by_name[name]
    if not entry then error('dev_flasher: kernel "' .. id .. '" names unknown peripheral ' .. name) end
    seen[name] = true
    peripherals[#peripherals + 1] = { name = name, start = entry.start, ["end"] = entry["end"] - 1 }
  end
  for _, name in ipairs(names) do
    if name:sub(1, 1) == "@" then
      local group = dev_boot.groups[name:sub(2)]
      if not group then error('dev_flasher: kernel "' .. id .. '" names unknown peripheral group ' .. name) end
      for _, member in ipairs(group) do add(member) end
    else
      add(name)
    end
  end

  return { id = kernel.id, description = kernel.description, ramopen_start = M.RAMOPEN_START,
           ramopen_end = M.RAMOPEN_END - 1, regions = regions, peripherals = peripherals }
end

return M
