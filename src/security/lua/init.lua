-- The generator engine's entry: strict checks of a profile's configuration table, one model per configured
-- core (flasher preset, application checks, link ids, peripheral grants), and the generation around them.
-- pack, dev_ssu, topology and layout serve the rendering of the blocks.
local pack = require("pack")
local dev_ssu = require("dev_ssu")
local topology = require("topology")
local dev_flash = require("dev_flash")
local dev_ram = require("dev_ram")
local allocator = require("allocator")
local dev_boot = require("dev_boot")
local dev_periph = require("dev_periph")
local dev_flasher = require("dev_flasher")
local layout = require("layout")

local M = {}

-- The default debug password, 32 hex digits: the front end hands it in from its setting before each run.
M.default_debug_password = nil

local KB = 0x400
local CORES = { "CPU1", "CPU2", "CPU3" }

-- Raises `message` with the position of the check that failed.
local function fail(message)
  error(message, 2)
end

local function set_of(list)
  local set = {}
  for _, name in ipairs(list) do set[name] = true end
  return set
end

local function hex8(value)
  return string.format("0x%08X", value)
end

-- A whole number that fits an integer: addresses are formatted and compared as integers later.
local function is_integer(value)
  return math.type(value) == "integer" or (math.type(value) == "float" and math.tointeger(value) ~= nil)
end

local function valid_size(value)
  return type(value) == "number" and value > 0 and value % 4 == 0
end

local function valid_address(value)
  return is_integer(value) and value >= 0
end

local function check_size(owner, field, value)
  if value ~= nil and not valid_size(value) then
    fail(owner .. ": " .. field .. " must be a positive multiple of 4 kB (got " .. tostring(value) .. ")")
  end
end

local function sorted_keys(t)
  local keys = {}
  for key in pairs(t) do keys[#keys + 1] = key end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  return keys
end

-- Every key of `t` must be one of `known`; a misspelled security field must never fall back to its default.
local function check_fields(owner, t, known)
  for _, key in ipairs(sorted_keys(t)) do
    if not known[key] then
      fail(owner .. ': unknown field "' .. tostring(key)
           .. '" (a misspelled field would silently fall back to its default)')
    end
  end
end

local function shallow_copy(t)
  local copy = {}
  for key, value in pairs(t) do copy[key] = value end
  return copy
end

-- Field sets ---------------------------------------------------------------------------------------------

local POLICY_FIELDS = set_of({ "ssu_mode", "bank_mode", "device", "route", "upp_revision", "cores",
  "perspective_core", "recovery_safe", "allow_no_reflash", "cross_core", "boot", "update_owners", "debug",
  "ramopen_lock", "ramopen_commit", "weprot", "disable_aprs", "lock_aprs", "commit_aprs", "lock_unused_aprs",
  "commit_unused_aprs" })

-- Policy fields that a core table may not hold, in the order they are reported.
local CORE_POLICY_FIELDS = { "boot", "debug", "update_owners", "weprot", "ramopen_lock", "ramopen_commit",
  "ssu_mode", "bank_mode", "device", "upp_revision", "cross_core", "disable_aprs", "lock_aprs", "commit_aprs",
  "lock_unused_aprs", "commit_unused_aprs", "perspective_core" }

local APPLICATION_LIST = { "system_links", "system_stacks", "modules", "sandboxes", "isolated_peripherals",
  "flash_load_size_kb", "custom_bootloader", "secondary_flash_kb", "extra_aprs", "grant_all_ram", "flasher" }
local APPLICATION_FIELDS = set_of(APPLICATION_LIST)

local CORE_TABLE_FIELDS = shallow_copy(APPLICATION_FIELDS)
CORE_TABLE_FIELDS.shared_regions = true

local FLAT_FIELDS = shallow_copy(POLICY_FIELDS)
for name in pairs(APPLICATION_FIELDS) do FLAT_FIELDS[name] = true end

-- Application fields that the root may not hold once cores is present, in the order they are reported.
local ROOT_APPLICATION_FIELDS = { "system_links", "system_stacks", "modules", "sandboxes", "isolated_peripherals",
  "flash_load_size_kb", "secondary_flash_kb", "custom_bootloader", "extra_aprs", "shared_regions" }

local BOOT_FIELDS = set_of({ "pin_count", "bootdef_codes", "emu_boot_en", "default_bootmode", "pin_gpios",
  "enable_xtal", "lpost_en", "mpost_en", "error_sts_pin", "boot_loader_lock" })
local DEBUG_FIELDS = set_of({ "c29", "zone1", "zone2", "zone3", "lock", "commit" })
local DEBUG_GATES = { "c29", "zone1", "zone2", "zone3" }
local GATE_FIELDS = {
  c29 = set_of({ "mode", "password" }),
  zone1 = set_of({ "mode", "partial_password", "full_password" }),
  zone2 = set_of({ "mode", "partial_password", "full_password" }),
  zone3 = set_of({ "mode", "partial_password", "full_password" }),
}
local OWNER_ZONES = { "zone1", "zone2", "zone3", "seccfg" }
local UPDATE_OWNER_FIELDS = set_of(OWNER_ZONES)
local OWNER_FIELDS = set_of({ "cpu", "link", "enable" })
local OWNER_CPUS = set_of({ "CPU1", "CPU2", "CPU3", "CPU-HSM" })
local WEPROT_FIELDS = set_of({ "lock_registers", "commit_registers" })
local CROSS_CORE_FIELDS = set_of({ "shared_regions", "flash_covers" })
local FLASH_COVER_FIELDS = set_of({ "name", "covered_core" })

local LINK_FIELDS = set_of({ "name", "is_link1", "is_link2", "is_common_code", "code_flash_kb", "code_ram_kb",
  "rw_data_kb", "ro_data_kb", "periphs_rw", "shared_rw", "shared_read", "ro_data_in_ram", "combine_ro_rw",
  "fixed_addresses", "expect_addresses", "stack", "stack_owner_rw", "rw_aprs" })
local STACK_FIELDS = set_of({ "name", "stack_mem_kb", "zone", "fixed_address", "expect_address" })
local SANDBOX_FIELDS = set_of({ "name", "links", "zone", "stack_mem_kb", "fixed_address", "expect_address" })
local CUSTOM_BOOTLOADER_FIELDS = set_of({ "size_kb" })
local FLASHER_FIELDS = set_of({ "link", "kernel", "debug_console" })
local LINK_SIZES = { "code_flash_kb", "code_ram_kb", "rw_data_kb", "ro_data_kb" }
local SUB_REGIONS = "codeAPR_Flash, codeAPR_RAM, dataAPR_RW, dataAPR_RO, dataAPR"
local SUB_REGION_SET = set_of({ "codeAPR_Flash", "codeAPR_RAM", "dataAPR_RW", "dataAPR_RO", "dataAPR" })

local ROUTES = set_of({ "hs-se", "hs-fs" })

-- Overrides -----------------------------------------------------------------------------------------------

local OVERRIDE_FIELDS = set_of({ "ssu_mode", "device", "route", "default_route" })

function M.apply_overrides(config, overrides)
  if overrides == nil or next(overrides) == nil then return config end
  for _, key in ipairs(sorted_keys(overrides)) do
    if not OVERRIDE_FIELDS[key] then
      fail('overrides: unknown field "' .. tostring(key)
           .. '" (only ssu_mode, device, route and default_route may be overridden)')
    end
  end
  local result = shallow_copy(config)
  if overrides.ssu_mode ~= nil then
    local mode = overrides.ssu_mode
    if mode ~= 1 and mode ~= 2 and mode ~= 3 then
      fail("overrides: ssu_mode must be 1, 2 or 3 (got " .. tostring(mode) .. ")")
    end
    result.ssu_mode = mode
  end
  if overrides.device ~= nil then result.device = overrides.device end
  if overrides.route ~= nil then
    local route = overrides.route
    if not ROUTES[route] then
      fail('overrides: route must be "hs-se" or "hs-fs" (got ' .. tostring(route) .. ")")
    end
    if result.route ~= nil and result.route ~= route then
      fail('the profile names route "' .. tostring(result.route) .. '", but it is built for route "' .. route
           .. '"; remove route from the profile or build it with the matching command')
    end
    result.route = route
  end
  if overrides.default_route ~= nil and result.route == nil then
    local route = overrides.default_route
    if not ROUTES[route] then
      fail('overrides: default_route must be "hs-se" or "hs-fs" (got ' .. tostring(route) .. ")")
    end
    result.route = route
  end
  return result
end

-- System policy checks ------------------------------------------------------------------------------------

local function check_top_level(config)
  if config.ssu_mode ~= nil and config.ssu_mode ~= 1 and config.ssu_mode ~= 2 and config.ssu_mode ~= 3 then
    fail("ssu_mode must be 1, 2 or 3 (got " .. tostring(config.ssu_mode) .. ")")
  end
  local upp = config.upp_revision
  if upp ~= nil and not (is_integer(upp) and upp >= 0 and upp <= 0xFFFF) then
    fail("upp_revision must be an integer in 0..0xFFFF (got " .. tostring(upp) .. ")")
  end
  for _, field in ipairs({ "boot", "debug", "update_owners", "weprot", "cross_core", "cores" }) do
    if config[field] ~= nil and type(config[field]) ~= "table" then
      fail(field .. " must be a table (got " .. type(config[field]) .. ")")
    end
  end
  for _, field in ipairs({ "recovery_safe", "allow_no_reflash" }) do
    if config[field] ~= nil and type(config[field]) ~= "boolean" then
      fail(field .. " must be a boolean (got " .. type(config[field]) .. ")")
    end
  end
end

-- Unless the profile opts out, emulation boot stays enabled so that a debug probe can always reach the
-- boot ROM. Every other recoverability field already defaults to its recoverable value.
local function apply_recoverability_defaults(config)
  if config.recovery_safe == false then return end
  if config.boot == nil then config.boot = {} end
  if config.boot.emu_boot_en == nil then config.boot.emu_boot_en = true end
end

local function check_policy_fields(config)
  if config.boot then check_fields("boot", config.boot, BOOT_FIELDS) end
  if config.debug then
    check_fields("debug", config.debug, DEBUG_FIELDS)
    for _, gate in ipairs(DEBUG_GATES) do
      local value = config.debug[gate]
      if value ~= nil then
        if type(value) ~= "table" then
          fail("debug." .. gate .. " must be a table (got " .. type(value) .. ")")
        end
        check_fields("debug." .. gate, value, GATE_FIELDS[gate])
      end
    end
  end
  if config.route ~= nil and not ROUTES[config.route] then
    fail('route must be "hs-se" or "hs-fs" (got ' .. tostring(config.route) .. ")")
  end
  if config.update_owners then check_fields("update_owners", config.update_owners, UPDATE_OWNER_FIELDS) end
  if config.weprot then check_fields("weprot", config.weprot, WEPROT_FIELDS) end
  if config.cross_core then
    check_fields("cross_core", config.cross_core, CROSS_CORE_FIELDS)
    local covers = config.cross_core.flash_covers
    if type(covers) == "table" then
      for _, cover in ipairs(covers) do
        if type(cover) == "table" then
          local owner = 'flash_covers "' .. tostring(cover.name) .. '"'
          check_fields(owner, cover, FLASH_COVER_FIELDS)
          if cover.covered_core ~= "CPU2" and cover.covered_core ~= "CPU3" then
            fail(owner .. ": invalid covered_core " .. tostring(cover.covered_core) .. " (CPU2 and CPU3 only)")
          end
        end
      end
    end
  end
end

local function check_update_owners(config)
  local owners = config.update_owners
  if not owners then return end
  for _, zone in ipairs(OWNER_ZONES) do
    local owner = owners[zone]
    if owner ~= nil then
      local label = "update_owners." .. zone
      if type(owner) ~= "table" then fail(label .. " must be a table (got " .. type(owner) .. ")") end
      check_fields(label, owner, OWNER_FIELDS)
      if owner.cpu ~= nil and not OWNER_CPUS[owner.cpu] then
        fail(label .. ": invalid cpu " .. tostring(owner.cpu)
             .. ' (expected "CPU1", "CPU2", "CPU3" or "CPU-HSM")')
      end
      if owner.link ~= nil then
        if owner.link == "None" then
          if zone == "seccfg" then
            fail('update_owners.seccfg: link "None" is invalid for the seccfg owner (the checker requires a real '
                 .. "LINK_OWNER)")
          end
        else
          local number = type(owner.link) == "string" and tonumber(owner.link:match("^LINK(%d+)$")) or nil
          if not number or number < 1 or number > 15 then
            fail(label .. ": invalid link " .. tostring(owner.link)
                 .. ' (expected "LINK1".."LINK15", or "None" for a no-link zone owner)')
          end
        end
      end
    end
  end
end

local function check_boot(config)
  local boot = config.boot
  if not boot then return end
  local pins = boot.pin_count
  if pins ~= nil and not (is_integer(pins) and pins >= 0 and pins <= 3) then
    fail("boot: pin_count must be 0..3 (got " .. tostring(pins) .. ")")
  end
  if type(boot.bootdef_codes) == "table" and #boot.bootdef_codes > 8 then
    fail("boot: bootdef_codes has " .. #boot.bootdef_codes .. " entries; only BOOTDEF0..7 exist")
  end
end

-- Returns the application tables by core name.
local function check_shape(config)
  local apps = {}
  if config.cores == nil then
    check_fields("config", config, FLAT_FIELDS)
    apps.CPU1 = config
    return apps
  end
  for _, core in ipairs(sorted_keys(config.cores)) do
    if core ~= "CPU1" and core ~= "CPU2" and core ~= "CPU3" then
      fail("cores: unsupported core " .. tostring(core) .. " (CPU1, CPU2 and CPU3 only)")
    end
  end
  if config.cores.CPU1 == nil then fail("cores: CPU1 is required") end
  for _, core in ipairs(CORES) do
    local app = config.cores[core]
    if app ~= nil then
      if type(app) ~= "table" then fail("cores." .. core .. " must be a table (got " .. type(app) .. ")") end
      for _, field in ipairs(CORE_POLICY_FIELDS) do
        if app[field] ~= nil then
          fail("cores." .. core .. ": " .. field .. " is a system policy field; put it at the top level")
        end
      end
      check_fields("cores." .. core, app, CORE_TABLE_FIELDS)
      apps[core] = app
    end
  end
  for _, field in ipairs(ROOT_APPLICATION_FIELDS) do
    if config[field] ~= nil then
      fail(field .. " at the top level is ignored when cores is present; put it inside cores.CPUn")
    end
  end
  check_fields("config", config, POLICY_FIELDS)
  return apps
end

local function select_device(config)
  local ok, reason = dev_ram.select(config.device)
  if not ok then
    fail("device: " .. tostring(reason) .. "; known devices are " .. table.concat(dev_flash.device_names(), ", "))
  end
  return dev_flash.device
end

local function check_bank_mode(config, apps)
  local mode = config.bank_mode == nil and 0 or config.bank_mode
  if dev_flash.bank_modes[mode] == nil then
    local modes = {}
    for _, m in ipairs(dev_flash.modes()) do modes[#modes + 1] = tostring(m) end
    local message = "bank_mode " .. tostring(mode) .. " is not available on " .. dev_flash.device .. "; it offers "
        .. table.concat(modes, ", ")
    if not dev_flash.has_cpu3 then message = message .. " (modes 2 and 3 need CPU3, which this part does not have)" end
    fail(message)
  end
  if apps.CPU3 and not dev_flash.bank_modes[mode].CPU3 then
    fail("cores.CPU3 needs bank_mode >= 2 (its own flash bank); in bank mode 0/1 a CPU3 app runs entirely from RAM "
         .. "(TI reserves no CPU1 flash for it)")
  end
  return mode
end

-- Update owners: an absent owner takes the route's fill owner; an owner naming neither cpu nor link takes the
-- fill's cpu and link; CPU-HSM without a link gets LINK2.
function M.resolve_update_owners(config)
  local fill
  if config.route == "hs-se" then
    fill = { cpu = "CPU-HSM", link = "LINK2", enable = true }
  else
    fill = { cpu = "CPU1", link = "LINK1", enable = true }
  end
  local owners = config.update_owners or {}
  local resolved = {}
  for _, zone in ipairs(OWNER_ZONES) do
    local owner = owners[zone]
    if owner == nil then
      resolved[zone] = shallow_copy(fill)
    elseif owner.cpu == nil and owner.link == nil then
      local enable = owner.enable
      if enable == nil then enable = fill.enable end
      resolved[zone] = { cpu = fill.cpu, link = fill.link, enable = enable }
    elseif owner.cpu == "CPU-HSM" and owner.link == nil then
      resolved[zone] = { cpu = "CPU-HSM", link = "LINK2", enable = owner.enable }
    else
      resolved[zone] = shallow_copy(owner)
    end
  end
  return resolved
end

-- Flasher preset -------------------------------------------------------------------------------------------

-- The periphs_rw list a link entry stands for: LINK2 without a list needs its required set.
local function effective_periphs(entry)
  if entry.periphs_rw == nil and entry.is_link2 then return { "@link2_required" } end
  return entry.periphs_rw
end

local function is_wildcard_list(list)
  if list == "*" then return true end
  if type(list) ~= "table" then return false end
  for _, name in ipairs(list) do
    if name == "*" then return true end
  end
  return false
end

-- Expands the core's flasher preset into a copy of its application table; returns the copy, the notes and
-- the requirement that resolution must meet.
local function expand_flasher(core, app, device)
  local preset = app.flasher
  if preset == nil then return app, {}, nil end
  local owner = core .. " flasher"
  if type(preset) ~= "table" then
    fail(owner .. ": must be a table { link = ..., kernel = ..., debug_console = ... }")
  end
  check_fields(owner, preset, FLASHER_FIELDS)
  if type(preset.link) ~= "string" then
    fail(owner .. ': link must name the link the kernel executes as (e.g. "LINK1")')
  end
  local links = app.system_links
  if type(links) ~= "table" then return app, {}, nil end -- the application checks report it
  local link_index
  for index, entry in ipairs(links) do
    if type(entry) == "table" and entry.name == preset.link then link_index = index break end
  end
  if not link_index then fail(owner .. ": link names unknown system link " .. tostring(preset.link)) end
  local kernel_id = preset.kernel == nil and dev_flasher.DEFAULT_KERNEL or preset.kernel
  local kernel = dev_flasher.kernels[kernel_id]
  if not kernel then
    fail(owner .. ': unknown kernel "' .. tostring(kernel_id) .. '" (known: '
         .. table.concat(dev_flasher.kernel_ids(), ", ") .. ")")
  end
  if not dev_flasher.is_built_for(kernel_id, device) then
    fail(owner .. ": " .. dev_flasher.not_built_message(kernel_id))
  end

  local copy = shallow_copy(app)
  local link = preset.link
  local notes = {}

  -- Regions: each kernel region becomes an extra_aprs entry, or a co-grant on an entry already there.
  if copy.extra_aprs ~= nil and type(copy.extra_aprs) ~= "table" then
    fail(core .. ": extra_aprs must be an array of APR entries (got " .. tostring(copy.extra_aprs) .. ")")
  end
  local extras = {}
  for index, entry in ipairs(copy.extra_aprs or {}) do extras[index] = entry end
  local others = {}
  for _, entry in ipairs(links) do
    if type(entry) == "table" and entry.name ~= link then others[#others + 1] = entry.name end
  end
  for _, region in ipairs(dev_flasher.regions_of(kernel)) do
    local existing_index
    for index, entry in ipairs(extras) do
      if type(entry) == "table" and entry.fixed_address == region.address then existing_index = index break end
    end
    if existing_index then
      local entry = extras[existing_index]
      local entry_kb = entry.size_kb == nil and 4 or entry.size_kb
      if region.execute then
        fail(owner .. ': extra_aprs "' .. tostring(entry.name) .. '" sits at ' .. hex8(region.address)
             .. ", where the kernel executes (" .. region.name .. "); remove the entry -- the preset emits this "
             .. "region itself, executable by " .. link .. " alone")
      end
      if entry_kb ~= region.size_kb then
        fail(owner .. ": kernel region " .. region.name .. " (" .. region.size_kb .. " kB at " .. hex8(region.address)
             .. ') partially overlaps extra_aprs "' .. tostring(entry.name) .. '" (' .. tostring(entry_kb)
             .. " kB at the same address); give them the same extent or move one")
      end
      if entry.type ~= region.type then
        fail(owner .. ": kernel region " .. region.name .. " is " .. region.type .. ' but extra_aprs "'
             .. tostring(entry.name) .. '" at the same address is ' .. tostring(entry.type)
             .. "; a co-grant cannot change an APR's type")
      end
      local updated = shallow_copy(entry)
      local links_rw = {}
      local present = false
      for index, name in ipairs(type(entry.links_rw) == "table" and entry.links_rw or {}) do
        links_rw[index] = name
        if name == link then present = true end
      end
      if not present then links_rw[#links_rw + 1] = link end
      updated.links_rw = links_rw
      extras[existing_index] = updated
      notes[#notes + 1] = core .. ": flasher region " .. region.name .. " co-grants " .. link .. ' on the existing '
          .. 'extra_aprs "' .. tostring(entry.name) .. '" at ' .. hex8(region.address)
          .. " instead of emitting a second APR over the same bytes"
    else
      local links_rw = { link }
      if region.shared then
        for _, name in ipairs(others) do links_rw[#links_rw + 1] = name end
      end
      extras[#extras + 1] = { name = region.name, type = region.type, memory_type = "RAM",
                              size_kb = region.size_kb, fixed_address = region.address, links_rw = links_rw,
                              execute_link = region.execute and link or nil }
    end
  end
  copy.extra_aprs = extras

  -- Peripherals: appended to the flasher link's list, unless that list is a wildcard.
  local entry = links[link_index]
  local list = effective_periphs(entry)
  if list ~= nil and list ~= "*" and type(list) ~= "table" then
    fail(core .. ' system_links "' .. tostring(entry.name) .. '" periphs_rw: must be a list of peripheral names or '
         .. 'the wildcard "*" (got ' .. tostring(list) .. ")")
  end
  if not is_wildcard_list(list) then
    local extended = {}
    for index, name in ipairs(list or {}) do extended[index] = name end
    if type(list) == "table" and list.except ~= nil then extended.except = list.except end
    for _, name in ipairs(kernel.peripherals) do extended[#extended + 1] = name end
    if preset.debug_console then
      for _, name in ipairs(kernel.debug_console) do extended[#extended + 1] = name end
    end
    local updated = shallow_copy(entry)
    updated.periphs_rw = extended
    local system_links = {}
    for index, e in ipairs(links) do system_links[index] = e end
    system_links[link_index] = updated
    copy.system_links = system_links
  end

  return copy, notes, { link = link, peripherals = kernel.peripherals }
end

-- Application checks ---------------------------------------------------------------------------------------

local function declared_sub_regions(entry)
  local declared = {}
  if entry.code_flash_kb ~= nil then declared.codeAPR_Flash = true end
  if entry.code_ram_kb ~= nil then declared.codeAPR_RAM = true end
  if entry.combine_ro_rw then
    if entry.rw_data_kb ~= nil then declared.dataAPR = true end
  else
    if entry.rw_data_kb ~= nil then declared.dataAPR_RW = true end
    if entry.ro_data_kb ~= nil then declared.dataAPR_RO = true end
  end
  return declared
end

local function check_address_table(owner, entry, field, declared_note)
  local value = entry[field]
  if value == nil then return end
  if type(value) ~= "table" then
    fail(owner .. ": " .. field .. " must be a table keyed by sub-region name (" .. SUB_REGIONS .. ")")
  end
  local declared = declared_sub_regions(entry)
  for _, key in ipairs(sorted_keys(value)) do
    if not SUB_REGION_SET[key] then
      fail(owner .. ": " .. field .. ' has unknown sub-region "' .. tostring(key) .. '" (expected ' .. SUB_REGIONS .. ")")
    end
    if not declared[key] then
      fail(owner .. ": " .. field .. "." .. key .. " names a region this entry does not declare (" .. declared_note
           .. ", and combine_ro_rw replaces dataAPR_RW/dataAPR_RO with dataAPR)")
    end
    if not valid_address(value[key]) then
      fail(owner .. ": " .. field .. "." .. key .. " must be an integer address (got " .. tostring(value[key]) .. ")")
    end
  end
end

local function check_link_entry(core, kind, entry, names)
  if type(entry) ~= "table" or type(entry.name) ~= "string" or entry.name == "" then
    fail(core .. " " .. kind .. ": every entry needs a name")
  end
  if names[entry.name] then
    fail(core .. ': duplicate link name "' .. entry.name .. '" (system_links and module names share one link namespace)')
  end
  names[entry.name] = true
  local owner = core .. " " .. kind .. ' "' .. entry.name .. '"'
  check_fields(owner, entry, LINK_FIELDS)
  for _, field in ipairs(LINK_SIZES) do check_size(owner, field, entry[field]) end
  check_address_table(owner, entry, "fixed_addresses", "a pinned sub-region needs its size field")
  check_address_table(owner, entry, "expect_addresses", "a sub-region needs its size field")
  if kind == "system_links" then
    if entry.is_link1 and entry.is_link2 then fail(owner .. ": an entry is is_link1 or is_link2, not both") end
  elseif entry.is_link1 or entry.is_link2 then
    fail(owner .. ": is_link1 / is_link2 belong on a system_links entry")
  end
end

local function sandbox_owner(core, sandbox)
  return core .. ' sandbox "' .. tostring(type(sandbox) == "table" and sandbox.name or sandbox) .. '"'
end

local function check_application(core, app)
  for _, field in ipairs({ "system_links", "system_stacks", "modules", "sandboxes" }) do
    if type(app[field]) ~= "table" then fail(core .. ": " .. field .. " is required (may be {})") end
    -- A single entry written without the list braces would otherwise read as an empty list and vanish.
    for key in pairs(app[field]) do
      if math.type(key) ~= "integer" or key < 1 or key > #app[field] then
        fail(core .. ": " .. field .. " must be a list of entries (found the key " .. string.format("%q", tostring(key))
          .. "; write " .. field .. " = { { ... }, ... })")
      end
    end
  end
  local first = app.system_links[1]
  if type(first) ~= "table" or not first.is_link2 then
    fail(core .. ": system_links[1] must be the LINK2 entry (is_link2 = true)")
  end

  local names = {}
  for _, entry in ipairs(app.system_links) do check_link_entry(core, "system_links", entry, names) end
  for _, entry in ipairs(app.modules) do check_link_entry(core, "modules", entry, names) end

  local link1, link2 = {}, {}
  for _, entry in ipairs(app.system_links) do
    if entry.is_link1 then link1[#link1 + 1] = entry end
    if entry.is_link2 then link2[#link2 + 1] = entry end
  end
  if #link1 > 1 then fail(core .. ": " .. #link1 .. " system_links entries are is_link1; exactly one link is LINK1") end
  if #link2 > 1 then fail(core .. ": " .. #link2 .. " system_links entries are is_link2; exactly one link is LINK2") end

  local stack_names = {}
  for _, stack in ipairs(app.system_stacks) do
    if type(stack) ~= "table" or type(stack.name) ~= "string" or stack.name == "" then
      fail(core .. " system_stacks: every entry needs a name")
    end
    if stack_names[stack.name] then fail(core .. ' system_stacks: duplicate stack name "' .. stack.name .. '"') end
    stack_names[stack.name] = true
  end

  -- Sandbox membership by link name: the first sandbox that lists it.
  local member_of = {}
  local function members(sandbox)
    return type(sandbox) == "table" and type(sandbox.links) == "table" and sandbox.links or {}
  end

  -- LINK1 and LINK2 own the first and second system stack and cannot move.
  for position, pinned in ipairs({ link1[1], link2[1] }) do
    local own_stack = app.system_stacks[position]
    local own = own_stack and ('"' .. own_stack.name .. '"') or "the stack it owns"
    if pinned.stack ~= nil and (own_stack == nil or pinned.stack ~= own_stack.name) then
      fail(core .. ' system_links "' .. pinned.name .. '": stack = "' .. tostring(pinned.stack)
           .. '" -- this link is pinned to ' .. own .. " and cannot join another")
    end
    for _, sandbox in ipairs(app.sandboxes) do
      for _, name in ipairs(members(sandbox)) do
        if name == pinned.name then
          fail(sandbox_owner(core, sandbox) .. ': "' .. pinned.name .. '" is pinned to ' .. own
               .. " and cannot join a sandbox")
        end
      end
    end
  end

  local function each_link(visit)
    for _, entry in ipairs(app.system_links) do visit("system_links", entry) end
    for _, entry in ipairs(app.modules) do visit("modules", entry) end
  end

  each_link(function(kind, entry)
    local list = entry.rw_aprs
    if list == nil then return end
    local owner = core .. " " .. kind .. ' "' .. entry.name .. '"'
    if type(list) ~= "table" then fail(owner .. ": rw_aprs must be an array of region names") end
    for _, key in ipairs(sorted_keys(list)) do
      if not (math.type(key) == "integer" and key >= 1 and key <= #list) then
        fail(owner .. ': rw_aprs must be an array (found the named key "' .. tostring(key)
             .. '"; write rw_aprs = { "NAME", ... })')
      end
    end
    for _, name in ipairs(list) do
      if type(name) ~= "string" or name == "" then fail(owner .. ": rw_aprs entries must be region names (strings)") end
    end
  end)

  for _, sandbox in ipairs(app.sandboxes) do
    for _, name in ipairs(members(sandbox)) do
      if member_of[name] == nil then member_of[name] = sandbox end
    end
  end
  each_link(function(kind, entry)
    local owner = core .. " " .. kind .. ' "' .. entry.name .. '"'
    if entry.stack_owner_rw ~= nil and type(entry.stack_owner_rw) ~= "boolean" then
      fail(owner .. ": stack_owner_rw must be true or false")
    end
    if entry.stack_owner_rw ~= nil and entry.stack == nil then
      fail(owner .. ": stack_owner_rw qualifies stack, which this entry does not set")
    end
    if entry.stack ~= nil then
      if not stack_names[entry.stack] then
        fail(owner .. ': stack = "' .. tostring(entry.stack) .. '" does not name a system_stacks entry')
      end
      if member_of[entry.name] then
        fail(owner .. ': stack and sandbox membership ("' .. tostring(member_of[entry.name].name) .. '") are exclusive')
      end
    end
  end)

  local sandbox_names, added_in = {}, {}
  for _, sandbox in ipairs(app.sandboxes) do
    if type(sandbox) == "table" and sandbox.name ~= nil then
      if sandbox_names[sandbox.name] then
        fail(core .. ' sandboxes: duplicate sandbox name "' .. tostring(sandbox.name) .. '"')
      end
      sandbox_names[sandbox.name] = true
    end
    for _, name in ipairs(members(sandbox)) do
      local earlier = added_in[name]
      if earlier ~= nil and earlier ~= sandbox then
        fail(sandbox_owner(core, sandbox) .. ': link "' .. tostring(name) .. '" is already added in "'
             .. tostring(earlier.name) .. '"')
      end
      added_in[name] = sandbox
    end
  end

  if #link1 == 0 then fail(core .. ": one system_links entry must be LINK1 (is_link1 = true)") end

  local link_count = 2 + #app.modules
  for _, entry in ipairs(app.system_links) do
    if not entry.is_link1 and not entry.is_link2 then link_count = link_count + 1 end
  end
  if link_count > 15 then fail(core .. ": too many links (" .. link_count .. "); link ids end at LINK15") end

  if #app.system_stacks > 2 then
    fail(core .. ": " .. #app.system_stacks .. " system_stacks entries; there are exactly two (LINK1's and LINK2's) "
         .. "-- declare further stacks as sandboxes[]")
  end
  local stacks = #app.system_stacks + #app.sandboxes
  if stacks > 5 then
    fail(core .. ": too many stacks (" .. stacks .. "); the sibling-block stack table ends at STACK7, allowing 5 total")
  end

  local function check_stack(owner, entry, known)
    check_fields(owner, entry, known)
    if entry.zone ~= nil and entry.zone ~= 1 and entry.zone ~= 2 and entry.zone ~= 3 then
      fail(owner .. ": zone must be 1, 2 or 3 (got " .. tostring(entry.zone) .. ")")
    end
    check_size(owner, "stack_mem_kb", entry.stack_mem_kb)
    if entry.fixed_address ~= nil and not valid_address(entry.fixed_address) then
      fail(owner .. ": fixed_address must be an integer address (got " .. tostring(entry.fixed_address) .. ")")
    end
  end
  for _, stack in ipairs(app.system_stacks) do
    check_stack(core .. ' system_stacks "' .. stack.name .. '"', stack, STACK_FIELDS)
  end
  for _, sandbox in ipairs(app.sandboxes) do
    local owner = sandbox_owner(core, sandbox)
    if type(sandbox) ~= "table" then fail(owner .. ": links is required (an array of link names)") end
    check_stack(owner, sandbox, SANDBOX_FIELDS)
    if type(sandbox.links) ~= "table" then fail(owner .. ": links is required (an array of link names)") end
  end

  check_size(core, "flash_load_size_kb", app.flash_load_size_kb)

  if core ~= "CPU1" then
    if app.secondary_flash_kb ~= nil then fail(core .. ": secondary_flash_kb is a CPU1-only field") end
    if app.custom_bootloader ~= nil then fail(core .. ": custom_bootloader is a CPU1-only field") end
    if app.shared_regions ~= nil then
      fail(core .. ": shared_regions is a CPU1-only field (a sharer core grants itself access via shared_rw/shared_read "
           .. "on its links)")
    end
  end
  if app.secondary_flash_kb ~= nil then
    if type(app.secondary_flash_kb) ~= "table" then
      fail("secondary_flash_kb must be a table (got " .. type(app.secondary_flash_kb) .. ")")
    end
    for _, key in ipairs(sorted_keys(app.secondary_flash_kb)) do
      if key ~= "CPU2" then
        fail("secondary_flash_kb: unknown core " .. tostring(key)
             .. " (CPU2 only; TI has no flash-reservation mechanism for a shared-bank CPU3)")
      end
    end
    check_size("secondary_flash_kb", "CPU2", app.secondary_flash_kb.CPU2)
  end
  if app.custom_bootloader ~= nil then
    if type(app.custom_bootloader) ~= "table" then
      fail("custom_bootloader must be a table (got " .. type(app.custom_bootloader) .. ")")
    end
    check_fields("custom_bootloader", app.custom_bootloader, CUSTOM_BOOTLOADER_FIELDS)
    check_size("custom_bootloader", "size_kb", app.custom_bootloader.size_kb)
  end

  if core == "CPU1" or core == "CPU3" then
    if app.system_links[1].code_flash_kb == nil then
      fail(core .. ": system_links[1] (LINK2) needs code_flash_kb (a flash core always carries the LINK2 code region)")
    end
    if app.flash_load_size_kb == nil then
      fail(core .. ": flash_load_size_kb is required (a flash core always carries the FlashLoad region)")
    end
  end
end

-- Peripheral grants ---------------------------------------------------------------------------------------

local function glob_pattern(glob)
  local pattern = glob:gsub("[%^%$%(%)%%%.%[%]%+%-]", "%%%0"):gsub("%*", ".*"):gsub("%?", ".")
  return "^" .. pattern .. "$"
end

-- Expands one list's entries in written order, each name once. `label` is the list's owner text with core.
local function expand_entries(label, entries)
  local names, seen = {}, {}
  local function add(name)
    if not seen[name] then
      seen[name] = true
      names[#names + 1] = name
    end
  end
  for _, entry in ipairs(entries) do
    if type(entry) ~= "string" then
      fail(label .. ': entries must be peripheral names, globs or "@group" (got ' .. tostring(entry) .. ")")
    end
    if entry:sub(1, 1) == "@" then
      local group = dev_boot.groups[entry:sub(2)]
      if not group then
        fail(label .. ': unknown peripheral group "' .. entry .. '" (known groups: ' .. dev_boot.group_names_text() .. ")")
      end
      for _, name in ipairs(group) do add(name) end
    elseif entry:find("[%*%?]") then
      local pattern = glob_pattern(entry)
      local matched = false
      for _, block in ipairs(dev_periph.list) do
        if block.name:match(pattern) then
          add(block.name)
          matched = true
        end
      end
      if not matched then
        fail(label .. ': glob "' .. entry .. '" matches no peripheral (see seccfg_peripherals for the device table)')
      end
    else
      if not dev_periph.by_name[entry] then
        fail(label .. ': unknown peripheral "' .. entry .. '" (not an F29H850TU register-block name; see '
             .. "seccfg_peripherals)")
      end
      add(entry)
    end
  end
  return names
end

local function grant(grants, name, id)
  local ids = grants[name]
  if not ids then
    ids = {}
    grants[name] = ids
  end
  ids[id] = true
end

-- Resolves which link ids get read/write on which peripheral of the core. Returns the grant map
-- (name -> set of ids) and the yields of a subtractive wildcard.
local function resolve_peripherals(core, app, links, config)
  local grants, claims, claim_order = {}, {}, {}
  local function claim(name, owner)
    local owners = claims[name]
    if not owners then
      owners = {}
      claims[name] = owners
      claim_order[#claim_order + 1] = name
    end
    owners[#owners + 1] = owner
  end

  local link1_id
  for _, link in ipairs(links) do
    if link.is_link1 then link1_id = link.id end
  end
  if core == "CPU1" and link1_id then
    local boot = config.boot or {}
    for _, name in ipairs(allocator.boot_peripherals(boot.bootdef_codes, boot.pin_count)) do
      grant(grants, name, link1_id)
    end
  end

  local isolated = app.isolated_peripherals
  if isolated ~= nil and type(isolated) ~= "table" then
    fail(core .. " isolated_peripherals: must be a list of peripheral names (got " .. tostring(isolated) .. ")")
  end
  isolated = isolated or {}
  local isolated_set = {}
  for _, name in ipairs(isolated) do isolated_set[name] = true end

  local wildcard
  local claimed_lists = {}
  for _, link in ipairs(links) do
    local list = effective_periphs(link.entry)
    local owner = (link.kind == "system_links" and "system_links" or "module") .. ' "' .. link.name .. '" periphs_rw'
    local label = core .. " " .. owner
    if list == nil then
      -- nothing to grant
    elseif list == "*" or is_wildcard_list(list) then
      if wildcard then
        fail(core .. ": " .. owner .. " and " .. wildcard.owner .. ' both declare periphs_rw = "*"; only one link or '
             .. "module may")
      end
      wildcard = { owner = owner, id = link.id, additive = list ~= "*" }
    end
    if list ~= nil and list ~= "*" then
      if type(list) ~= "table" then
        fail(label .. ': must be a list of peripheral names or the wildcard "*" (got ' .. tostring(list) .. ")")
      end
      for _, key in ipairs(sorted_keys(list)) do
        if not (math.type(key) == "integer" and key >= 1 and key <= #list) and key ~= "except" then
          fail(label .. ': unknown field "' .. tostring(key) .. '" (the only named field in a periphs_rw list is `except`)')
        end
      end
      local except = list.except
      if except ~= nil then
        if type(except) ~= "table" then
          fail(label .. ": except must be a list of peripheral names, globs or groups (got " .. tostring(except) .. ")")
        end
        for _, key in ipairs(sorted_keys(except)) do
          if not (math.type(key) == "integer" and key >= 1 and key <= #except) then
            fail(label .. ': except must be an array (found the named key "' .. tostring(key)
                 .. '"; write except = { "NAME", ... })')
          end
        end
      end
      local additive = wildcard and wildcard.id == link.id and wildcard.additive
      local names
      if additive then
        local explicit = {}
        for _, entry in ipairs(list) do
          if entry ~= "*" then explicit[#explicit + 1] = entry end
        end
        for _, entry in ipairs(explicit) do
          if type(entry) == "string" and isolated_set[entry] then
            fail(label .. ": " .. entry .. " is in isolated_peripherals and named explicitly; grant access through "
                 .. "periphs_rw only, or drop the isolated APR")
          end
        end
        local expanded = expand_entries(label, explicit)
        local seen = {}
        for _, name in ipairs(expanded) do seen[name] = true end
        names = {}
        for _, block in ipairs(dev_periph.list) do
          if not seen[block.name] then expanded[#expanded + 1] = block.name end
        end
        for _, name in ipairs(expanded) do
          if not isolated_set[name] then names[#names + 1] = name end
        end
      else
        names = expand_entries(label, list)
      end
      if except ~= nil then
        local removed = {}
        for _, name in ipairs(expand_entries(label .. " except", except)) do
          local present = false
          for _, n in ipairs(names) do
            if n == name then present = true break end
          end
          if not present then
            fail(label .. " except: " .. name .. " is not in the wildcard's expansion, so excluding it changes nothing")
          end
          removed[name] = true
        end
        local kept = {}
        for _, name in ipairs(names) do
          if not removed[name] then kept[#kept + 1] = name end
        end
        names = kept
      end
      if not additive then
        for _, name in ipairs(names) do claim(name, owner) end
      end
      claimed_lists[#claimed_lists + 1] = { id = link.id, names = names }
    end
  end

  for _, name in ipairs(isolated) do
    if type(name) == "string" then claim(name, "isolated_peripherals") end
  end

  -- What the lists grant, apart from the boot peripherals: isolated peripherals must stay out of it.
  local list_granted = {}
  for _, list in ipairs(claimed_lists) do
    for _, name in ipairs(list.names) do
      grant(grants, name, list.id)
      list_granted[name] = true
    end
  end

  local yields = {}
  if wildcard and not wildcard.additive then
    for _, block in ipairs(dev_periph.list) do
      local owners = claims[block.name]
      if owners == nil then
        grant(grants, block.name, wildcard.id)
        list_granted[block.name] = true
      else
        yields[#yields + 1] = { core = core, peripheral = block.name, from = wildcard.owner,
                                to = #owners > 0 and table.concat(owners, ", ") or "?" }
      end
    end
  end

  local listed = {}
  for _, name in ipairs(isolated) do
    if type(name) ~= "string" or not dev_periph.by_name[name] then
      fail(core .. ' isolated_peripherals: unknown peripheral "' .. tostring(name)
           .. '" (not an F29H850TU register-block name; see seccfg_peripherals)')
    end
    if listed[name] then
      fail(core .. " isolated_peripherals: duplicate peripheral " .. name .. " (each name emits its own Peripheral APR)")
    end
    listed[name] = true
    if list_granted[name] then
      fail(core .. " isolated_peripherals: " .. name .. " is also granted via periphs_rw; grant access through "
           .. "periphs_rw only, or drop the isolated APR")
    end
  end

  return grants, yields, isolated
end

local function check_flasher_requirement(core, requirement, links, grants)
  if not requirement then return end
  local id
  for _, link in ipairs(links) do
    if link.name == requirement.link then id = link.id end
  end
  for _, name in ipairs(expand_entries(core .. " flasher", requirement.peripherals)) do
    if not (grants[name] and grants[name][id]) then
      fail(core .. " flasher: the kernel requires " .. name .. " on " .. requirement.link .. ", but the resolved "
           .. "configuration does not grant it (a wildcard yield, an except entry, or isolated_peripherals removed it)")
    end
  end
end

-- Models ---------------------------------------------------------------------------------------------------

local function prepare_core(core, app, config, device)
  local expanded, notes, requirement = expand_flasher(core, app, device)
  check_application(core, expanded)

  local links = {}
  for _, entry in ipairs(expanded.system_links) do
    links[#links + 1] = { name = entry.name, kind = "system_links", is_link1 = entry.is_link1 == true,
                          is_link2 = entry.is_link2 == true, entry = entry }
  end
  for _, entry in ipairs(expanded.modules) do
    links[#links + 1] = { name = entry.name, kind = "modules", is_link1 = false, is_link2 = false, entry = entry }
  end
  allocator.assign_link_ids(links)
  local link_ids, common_code = {}, nil
  for _, link in ipairs(links) do
    link_ids[link.name] = link.id
    if link.name == "CommonCode" then common_code = link.id end
  end

  local grants, yields, isolated = resolve_peripherals(core, expanded, links, config)
  check_flasher_requirement(core, requirement, links, grants)

  return { core = core, app = expanded, links = links, link_ids = link_ids, common_code = common_code,
           grants = grants, isolated = isolated, yields = yields, flasher_notes = notes }
end

-- Checks the configuration and prepares one model per configured core (secondary cores first).
function M.prepare_models(config)
  if type(config) ~= "table" then fail("the profile must return a table (got " .. type(config) .. ")") end
  check_top_level(config)
  apply_recoverability_defaults(config)
  check_policy_fields(config)
  check_update_owners(config)
  check_boot(config)
  local apps = check_shape(config)
  local device = select_device(config)
  local bank_mode = check_bank_mode(config, apps)

  local models = { device = device, bank_mode = bank_mode, cores = {}, order = {},
                   update_owners = M.resolve_update_owners(config) }
  for _, core in ipairs({ "CPU3", "CPU2", "CPU1" }) do
    if apps[core] then
      models.cores[core] = prepare_core(core, apps[core], config, device)
      models.order[#models.order + 1] = core
    end
  end
  return models
end

-- Rendering one perspective of a placed build: the APR rows of each block, the per-APR marks, the field
-- table of a block and the chained packing of the three blocks.
local render = {}
do
  local M = render
  local function fail(message)
    error(message, 0)
  end


-- Region name -> { access, apilink, apilinke, exec } from the first APR of that name.
function M.resolve_map(aprs)
  local map = {}
  for _, apr in ipairs(aprs) do
    if map[apr.name] == nil then
      map[apr.name] = { access = apr.nb_access or 0, apilink = apr.apilink or 0, apilinke = apr.apilinke or false,
                        exec = apr.xe and apr.linkid or nil }
    end
  end
  return map
end

-- A sibling's rows re-resolved against the perspective's map: same extent and name, the map's access and
-- API link, and its executing link on a Code row.
function M.mirror_aprs(aprs, resolve)
  local rows = {}
  for i, apr in ipairs(aprs) do
    local row = { start = apr.start, ["end"] = apr["end"], name = apr.name, rtype = apr.rtype, access = 0,
                  nb_access = 0, linkid = 2, xe = false, apilink = 0, apilinke = false }
    local entry = resolve[apr.name]
    if entry then
      row.access, row.nb_access, row.apilink, row.apilinke = entry.access, entry.access, entry.apilink, entry.apilinke
      if apr.rtype == "Code" and entry.exec then row.linkid, row.xe = entry.exec, true end
    end
    rows[i] = row
  end
  return rows
end

local function name_set(list)
  local set = {}
  for _, name in ipairs(type(list) == "table" and list or {}) do set[name] = true end
  return set
end

function M.apr_marks(app)
  return { disable = name_set(app.disable_aprs), lock = name_set(app.lock_aprs), commit = name_set(app.commit_aprs),
           lock_unused = app.lock_unused_aprs == true, commit_unused = app.commit_unused_aprs == true }
end

function M.apply_apr_marks(aprs, marks)
  local rows = {}
  for i, apr in ipairs(aprs) do
    if marks.disable[apr.name] or marks.lock[apr.name] or marks.commit[apr.name] then
      local copy = {}
      for k, v in pairs(apr) do copy[k] = v end
      if marks.disable[apr.name] then copy.disable = true end
      if marks.lock[apr.name] then copy.lock = true end
      if marks.commit[apr.name] then copy.commit = true end
      rows[i] = copy
    else
      rows[i] = apr
    end
  end
  return rows
end

local GATE_CODE = { cpu = 1, password = 2, disable = 4 }
local GATE_SHIFT = { c29 = 0, zone1 = 4, zone2 = 8, zone3 = 12 }
local SLOTS = {
  { "zone1_pdbg", "zone1", "partial_password" }, { "zone1_fdbg", "zone1", "full_password" },
  { "zone2_pdbg", "zone2", "partial_password" }, { "zone2_fdbg", "zone2", "full_password" },
  { "zone3_pdbg", "zone3", "partial_password" }, { "zone3_fdbg", "zone3", "full_password" },
  { "c29", "c29", "password" },
}

local function gate_mode(debug, gate)
  local t = type(debug[gate]) == "table" and debug[gate] or {}
  local mode = t.mode == nil and "password" or t.mode
  if GATE_CODE[mode] == nil then
    fail("debug: invalid mode " .. tostring(mode) .. ' (expected "cpu", "password" or "disable")')
  end
  return mode
end

-- A password is never echoed into an error text: only its length or type.
local function check_password(path, value)
  if value == nil or value == "" then return end
  local ok = type(value) == "string" and #value == 32 and not value:find("[^%x]")
  if not ok then
    local got = type(value) == "string" and (#value .. " characters") or ("a " .. type(value))
    fail("debug: " .. path .. " password must be 32 hex chars (128-bit), got " .. got)
  end
end

local function debug_fields(debug, ssu, default_password)
  local word = 0x2222
  if ssu == 3 then
    word = 0
    for gate, shift in pairs(GATE_SHIFT) do word = word | (GATE_CODE[gate_mode(debug, gate)] << shift) end
  end
  local passwords = {}
  for _, slot in ipairs(SLOTS) do
    local gate = type(debug[slot[2]]) == "table" and debug[slot[2]] or {}
    local value = gate[slot[3]]
    check_password(slot[2] .. "." .. slot[3], value)
    local configured = ssu == 3 and gate_mode(debug, slot[2]) == "password" and value ~= nil and value ~= ""
    passwords[slot[1]] = configured and value or default_password
  end
  return word, passwords
end

local XTAL = { disable = 0xFF, crystal = 0xC9, single_ended = 0x9C }
local LPOST = { ["0000"] = 0, ["0001"] = 1, ["0010"] = 2, ["0011"] = 3, ["0100"] = 4, ["0101"] = 5, ["0110"] = 6,
                ["0111"] = 7, ["1111"] = 15 }
local MPOST = { ["00"] = 0, ["01"] = 1, ["10"] = 2, ["11"] = 3 }
local ERROR_PINS = { [4] = true, [79] = true, [80] = true, [219] = true, [247] = true, [255] = true }
local DEFAULT_PINS = { 84, 72, 0xFF }
local DEFAULT_BOOTDEF = { "00", "01", "02", "03", "00", "00", "00", "00" }

local function boot_fields(f, boot)
  local xtal = boot.enable_xtal == nil and "disable" or boot.enable_xtal
  if XTAL[xtal] == nil then
    fail("boot: invalid enable_xtal " .. tostring(xtal) .. ' (expected "disable", "crystal" or "single_ended")')
  end
  f.enable_xtal = XTAL[xtal]
  local lpost = boot.lpost_en == nil and "1111" or boot.lpost_en
  if LPOST[lpost] == nil then
    fail("boot: invalid lpost_en " .. tostring(lpost) .. ' (expected a 4-bit code "0000".."0111" or "1111")')
  end
  f.lpost_en = 0x90 + LPOST[lpost]
  local mpost = boot.mpost_en == nil and "11" or boot.mpost_en
  if MPOST[mpost] == nil then fail("boot: invalid mpost_en " .. tostring(mpost) .. ' (expected a 2-bit code "00".."11")') end
  f.mpost_en = MPOST[mpost]
  local pin = boot.error_sts_pin == nil and 219 or boot.error_sts_pin
  if not ERROR_PINS[pin] then
    fail("boot: invalid error_sts_pin " .. tostring(pin) .. " (expected 4, 79, 80, 219, 247 or 255)")
  end
  f.error_sts_pin = math.tointeger(pin)
  f.boot_loader_lock = boot.boot_loader_lock == true and 0xC9 or 0xFF
  f.emu_booten = boot.emu_boot_en == true and 1 or 0
  f.bootpin_config, f.bootdef_low, f.bootdef_high = 0, 0, 0
  if boot.default_bootmode == false then
    local count = boot.pin_count or 0
    local pins = type(boot.pin_gpios) == "table" and boot.pin_gpios or {}
    local word = 0x5A << 24
    for i = 1, 3 do
      local value = count < i and 0xFF or math.tointeger(pins[i] or DEFAULT_PINS[i]) or 0xFF
      word = word | ((value & 0xFF) << (8 * (i - 1)))
    end
    f.bootpin_config = word
    local codes = type(boot.bootdef_codes) == "table" and boot.bootdef_codes or {}
    local low, high = 0, 0
    for i = 1, 8 do
      local raw = codes[i] == nil and DEFAULT_BOOTDEF[i] or codes[i]
      local code = type(raw) == "number" and math.tointeger(raw) or (type(raw) == "string" and raw:match("^%x%x?$")
                   and tonumber(raw, 16)) or nil
      if code == nil or code < 0 or code > 0xFF then
        fail("boot: bootdef_codes[" .. i .. "] must be a 2-hex-digit boot-mode code, got " .. tostring(raw))
      end
      if i <= 4 then low = low | (code << (8 * (i - 1))) else high = high | (code << (8 * (i - 5))) end
    end
    f.bootdef_low, f.bootdef_high = low, high
  end
end

-- The field table of one block. `alloc` = { aprs, stack, link, weprot }; `policy` = { ssu_mode, upp_revision,
-- boot, debug, ramopen_lock, ramopen_commit, update_owners, default_password }.
function M.cpu_fields_mode3(alloc, policy, cpu_role, generating_in_cpu1)
  local ssu = policy.ssu_mode or 3
  local f = { background = 0, apr_mode = "mode3", aprs = alloc.aprs, stack = alloc.stack, link = alloc.link,
              weprot = alloc.weprot }
  local owners = {}
  for i, zone in ipairs({ "zone1", "zone2", "zone3", "seccfg" }) do
    local owner = policy.update_owners and policy.update_owners[zone] or { cpu = "CPU1", link = "LINK1", enable = true }
    if not generating_in_cpu1 then owner = { cpu = owner.cpu, link = 0, enable = owner.enable } end
    owners[i] = topology.update_word(owner)
  end
  f.owners = owners
  local debug = type(policy.debug) == "table" and policy.debug or {}
  f.debug_cfg, f.passwords = debug_fields(debug, ssu, policy.default_password)
  f.debug_cfg_lock = debug.lock == true and 1 or 0
  f.debug_cfg_commit = debug.commit == true and 1 or 0
  f.hsm_lockout = 0
  f.boot = true
  boot_fields(f, type(policy.boot) == "table" and policy.boot or {})
  f.ramopen_lock = policy.ramopen_lock == true and 0x5A or 0xA5
  f.ramopen_commit = policy.ramopen_commit == true and 1 or 0
  f.sect_status, f.sect_update_ctr = true, true
  if cpu_role == "main" then
    f.format_ver = 0
    f.ssu_mode = dev_ssu.SSU_MODE[ssu]
    f.upp_revision = policy.upp_revision or 0
    f.crc = true
  end
  return f
end

local WEPROT_REGISTERS = { WEPROT_CODE_BANKS = "code", WEPROT_DATA_BANKS = "data" }

-- The build-wide WEPROT table: derived A/B words with the register lock and commit bytes (0 = active).
function M.weprot_table(words, weprot)
  local valid = {}
  for name, key in pairs(WEPROT_REGISTERS) do valid[name] = key end
  for _, set in ipairs(dev_flash.sets) do valid["WEPROT_" .. set:upper()] = set end
  local lock, commit = {}, {}
  weprot = type(weprot) == "table" and weprot or {}
  for key, target in pairs({ lock_registers = lock, commit_registers = commit }) do
    local list = weprot[key]
    if list ~= nil then
      if type(list) ~= "table" then fail("weprot." .. key .. " must be an array of register names") end
      for _, name in ipairs(list) do
        if not valid[name] then
          fail("weprot." .. key .. ": unknown register " .. tostring(name)
               .. " (expected WEPROT_CODE_BANKS, WEPROT_DATA_BANKS or WEPROT_FLC{1,2}_B{0,2})")
        end
        target[valid[name]] = true
      end
    end
  end
  local t = { code = { bank = 1, lock = lock.code and 0 or 1, commit = commit.code and 0 or 1 },
              data = { bank = 1, lock = lock.data and 0 or 1, commit = commit.data and 0 or 1 }, flc = {} }
  for _, set in ipairs(layout.WEPROT_FLC_NAMES) do
    local w = words[set]
    if w then
      t.flc[set] = { a = w.a, b = w.b, lock = lock[set] and 0 or 1, commit = commit[set] and 0 or 1 }
    end
  end
  return t
end

-- The three blocks of the build as seen from `persp` (a core with a placed table).
function M.generate_perspective(models, persp, policy, marks, weprot)
  local own = models.cores[persp]
  local resolve = M.resolve_map(own.aprs)
  local blocks, state = {}, nil
  for _, x in ipairs(CORES) do
    local aprs = {}
    if policy.ssu_mode ~= 1 then
      if x == persp then
        aprs = own.aprs
      elseif models.cores[x] and models.cores[x].aprs then
        aprs = M.mirror_aprs(models.cores[x].aprs, resolve)
      elseif models.mirror_only and models.mirror_only[x] then
        aprs = M.mirror_aprs(models.mirror_only[x], resolve)
      end
      aprs = M.apply_apr_marks(aprs, marks)
    end
    local alloc = { aprs = aprs, stack = x == persp and own.stack_own or own.stack_all, link = own.link_cfg,
                    weprot = weprot }
    local fields = M.cpu_fields_mode3(alloc, policy, "main", persp == "CPU1")
    fields.unused_lock, fields.unused_commit = marks.lock_unused, marks.commit_unused
    fields.crc_state = state
    blocks[x], state = pack.pack(fields)
  end
  return blocks
end

end

local function append(list, items)
  for _, item in ipairs(items) do list[#list + 1] = item end
end

-- Read/write for `id` on every automatic RAM APR, then one cover per maximal run of unused units.
function M.grant_all_ram(aprs, units, id)
  local rw = topology.ACCESS_RW << (2 * id)
  for _, apr in ipairs(aprs) do
    apr.access = (apr.access | rw) & 0xFFFFFFFF
    apr.nb_access = (apr.nb_access | rw) & 0xFFFFFFFF
  end
  local run
  for _, unit in ipairs(units) do
    if not unit.used and run and run["end"] + 1 == unit.start then
      run["end"] = unit["end"] - 1
    elseif not unit.used then
      run = { start = unit.start, ["end"] = unit["end"] - 1, access = rw, nb_access = rw, linkid = id, xe = false,
              apilink = 0, apilinke = false, name = string.format("grantAllRam_%08x", unit.start), rtype = "Data" }
      aprs[#aprs + 1] = run
    else
      run = nil
    end
  end
end

local function cover(name, start, last, common_code)
  return { start = start, ["end"] = last, access = 0, nb_access = 0, linkid = 2, xe = false,
           apilink = common_code or 0, apilinke = common_code ~= nil, name = name, rtype = "Data" }
end

-- CPU2's placed Code APRs merged into address runs.
local function ram_cover_aprs(code_aprs, common_code)
  local sorted = {}
  for _, apr in ipairs(code_aprs) do if apr.rtype == "Code" then sorted[#sorted + 1] = apr end end
  table.sort(sorted, function(a, b) return a.start < b.start end)
  local covers, current = {}, nil
  for _, apr in ipairs(sorted) do
    if current and apr.start == current["end"] + 1 then
      current["end"] = apr["end"]
    else
      current = cover("CPU2_RamCoverRegion" .. #covers, apr.start, apr["end"], common_code)
      covers[#covers + 1] = current
    end
  end
  return covers
end

local function check_placed(core, model)
  local aprs = model.aprs
  local function first_named(name)
    for _, apr in ipairs(aprs) do if apr.name == name then return apr end end
  end
  for _, e in ipairs(model.expected) do
    local apr = first_named(e.name)
    if not apr then
      fail(core .. " " .. e.label .. ": no APR named " .. e.name .. " was placed, so the expected address asserts nothing")
    end
    if apr.start ~= e.address then
      fail(core .. " " .. e.label .. ": expected " .. hex8(e.address) .. ", the allocator placed " .. e.name .. " at "
           .. hex8(apr.start))
    end
  end
  for _, claim in ipairs(model.rw_claims) do
    if not first_named(claim.region) then
      fail(core .. " " .. claim.owner .. " rw_aprs: no APR named " .. claim.region .. " was placed, so the grant reaches "
           .. "nothing")
    end
    if not model.derived[claim.region] then
      fail(core .. " " .. claim.owner .. " rw_aprs: " .. claim.region .. " is not a data region; its APR encodes an owner "
           .. "and execute permission rather than a per-link access list, so the grant would reach nothing")
    end
  end
end

local function flash_space(core, bank_mode)
  local sets = dev_flash.bank_modes[bank_mode][core] or {}
  local base = dev_flash.flash_base[core]
  return base, base and base + #sets * dev_flash.SECTORS_PER_SET * dev_flash.UNIT or nil
end

local SHARED_FIELDS = set_of({ "name", "size_kb", "link_rw", "share_with" })

local function shared_declarations(config)
  if type(config.cores) == "table" then
    local cpu1 = config.cores.CPU1
    return type(cpu1) == "table" and cpu1.shared_regions or nil
  end
  return type(config.cross_core) == "table" and config.cross_core.shared_regions or nil
end

-- Checks the shared declarations against CPU1's links and every sharer's shared_rw/shared_read names;
-- returns the entries with their CPU1 link id and sharers.
local function check_shared(models, config)
  local list = shared_declarations(config) or {}
  if type(list) ~= "table" then fail("shared_regions must be an array of shared entries") end
  local cpu1 = models.cores.CPU1
  local entries, declared = {}, {}
  for _, entry in ipairs(list) do
    if type(entry) ~= "table" or type(entry.name) ~= "string" or entry.name == "" then
      fail("shared_regions: every entry needs a name")
    end
    local owner = 'shared_regions "' .. entry.name .. '"'
    check_fields(owner, entry, SHARED_FIELDS)
    check_size(owner, "size_kb", entry.size_kb)
    local link = entry.link_rw == nil and "LINK2" or entry.link_rw
    local id = cpu1.link_ids[link]
    if not id then fail(owner .. ": link_rw names unknown CPU1 link " .. tostring(link)) end
    local sharers = {}
    for _, core in ipairs(type(entry.share_with) == "table" and entry.share_with or {}) do
      if core ~= "CPU2" and core ~= "CPU3" then
        fail(owner .. ": invalid sharer core " .. tostring(core) .. " (CPU2 and CPU3 only)")
      end
      sharers[#sharers + 1] = core
    end
    declared[entry.name] = true
    entries[#entries + 1] = { name = entry.name, size_kb = entry.size_kb or 4, id = id, sharers = sharers }
  end
  for _, core in ipairs(models.order) do
    for _, link in ipairs(models.cores[core].links) do
      for _, field in ipairs({ "shared_rw", "shared_read" }) do
        for _, name in ipairs(type(link.entry[field]) == "table" and link.entry[field] or {}) do
          if not declared[name] then
            fail(core .. ': shared_rw/shared_read names unknown shared region "' .. tostring(name)
                 .. '" (no CPU1 shared_regions entry has that name)')
          end
        end
      end
    end
  end
  return entries
end

-- The owner-side shared regions at the top of CDA (when CPU3 shares) or LDA.
local function place_cross_shared(units, entries, common_code)
  local aprs = {}
  for _, entry in ipairs(entries) do
    local pool = "LDA"
    for _, core in ipairs(entry.sharers) do if core == "CPU3" then pool = "CDA" end end
    local count = math.max(1, entry.size_kb // 4)
    local candidates = {}
    for _, unit in ipairs(units) do
      if unit.pool == pool and not unit.used then candidates[#candidates + 1] = unit end
    end
    local first
    local length = 0
    for i, unit in ipairs(candidates) do
      if length > 0 and candidates[i - 1]["end"] == unit.start then length = length + 1 else length = 1 end
      if length >= count then first = i - count + 1 end
    end
    if not first then
      fail("shared: " .. entry.name .. " (" .. tostring(entry.size_kb) .. " kB) does not fit the free " .. pool .. " space")
    end
    for i = first, first + count - 1 do candidates[i].used = true end
    local access = topology.ACCESS_RW << (2 * entry.id)
    aprs[#aprs + 1] = { start = candidates[first].start, ["end"] = candidates[first + count - 1]["end"] - 1,
                        access = access, nb_access = access, linkid = 2, xe = false, apilink = common_code or 0,
                        apilinke = common_code ~= nil, name = entry.name, rtype = "Data" }
  end
  return aprs
end

-- A sharer's mirrors of CPU1's shared regions that list it; `model` nil gives the mirror-only form.
local function shared_mirrors(core, model, entries, shared_aprs)
  local aprs = {}
  for index, entry in ipairs(entries) do
    local listed = false
    for _, sharer in ipairs(entry.sharers) do if sharer == core then listed = true end end
    if listed then
      local map = {}
      if model then
        for _, link in ipairs(model.links) do
          for _, name in ipairs(type(link.entry.shared_read) == "table" and link.entry.shared_read or {}) do
            if name == entry.name and map[link.id] == nil then map[link.id] = topology.ACCESS_RD end
          end
          for _, name in ipairs(type(link.entry.shared_rw) == "table" and link.entry.shared_rw or {}) do
            if name == entry.name then map[link.id] = topology.ACCESS_RW end
          end
        end
      end
      local access = topology.encode_access(map)
      local common = model and model.common_code or nil
      local placed = shared_aprs[index]
      aprs[#aprs + 1] = { start = placed.start, ["end"] = placed["end"], access = access, nb_access = access,
                          linkid = 2, xe = false, apilink = common or 0, apilinke = common ~= nil,
                          name = entry.name .. "_SHARED_CPU1", rtype = "Data" }
    end
  end
  return aprs
end

-- Places every region and assembles each core's APR table.
local function allocate(models, config)
  for _, core in ipairs(models.order) do allocator.build_regions(models.cores[core]) end
  local units = dev_ram.units()
  for _, core in ipairs({ "CPU3", "CPU2", "CPU1" }) do
    local model = models.cores[core]
    if model then
      model.custom_aprs = {}
      for _, region in ipairs(model.ram_custom) do
        model.custom_aprs[#model.custom_aprs + 1] = allocator.place_ram_custom(units, region, core)
      end
    end
  end
  for _, core in ipairs({ "CPU3", "CPU2" }) do
    local model = models.cores[core]
    if model then model.ram_aprs = allocator.allocate_ram(model.ram_auto, core, units) end
  end
  local cpu1 = models.cores.CPU1
  local shared_entries = check_shared(models, config)
  local shared_aprs = place_cross_shared(units, shared_entries, cpu1.common_code)
  cpu1.ram_aprs = allocator.allocate_ram(cpu1.ram_auto, "CPU1", units)
  local grant_link = cpu1.app.grant_all_ram
  if grant_link ~= nil then
    local id = cpu1.link_ids[grant_link]
    if not id then fail("grant_all_ram names unknown link " .. tostring(grant_link)) end
    M.grant_all_ram(cpu1.ram_aprs, units, id)
  end
  local all_flash = {}
  for _, core in ipairs({ "CPU1", "CPU3", "CPU2" }) do
    local model = models.cores[core]
    if model then
      model.flash_aprs = {}
      if #model.flash_regions > 0 then
        local base, limit = flash_space(core, models.bank_mode)
        if not base or limit == base then fail("cores." .. core .. ": no secondary flash bank geometry for this core") end
        model.flash_aprs = allocator.allocate_flash(model.flash_regions, base, dev_flash.UNIT, limit)
      end
      append(all_flash, model.flash_aprs)
    end
  end

  local aprs = {}
  append(aprs, cpu1.custom_aprs)
  if dev_flash.bank_modes[models.bank_mode].CPU3 and dev_flash.cpu3_cover then
    aprs[#aprs + 1] = cover("FLASHCOVER_CPU3", dev_flash.cpu3_cover[1], dev_flash.cpu3_cover[2] - dev_flash.UNIT,
                            cpu1.common_code)
  end
  if models.cores.CPU2 then
    local cpu2 = models.cores.CPU2
    local placed = {}
    append(placed, cpu2.custom_aprs)
    append(placed, cpu2.ram_aprs)
    append(aprs, ram_cover_aprs(placed, cpu1.common_code))
  end
  append(aprs, shared_aprs)
  append(aprs, cpu1.ram_aprs)
  append(aprs, cpu1.flash_aprs)
  append(aprs, allocator.periph_aprs(cpu1.isolated, cpu1.grants, cpu1.common_code))
  cpu1.aprs = aprs
  check_placed("CPU1", cpu1)
  for _, core in ipairs({ "CPU3", "CPU2" }) do
    local model = models.cores[core]
    if model then
      local table_ = {}
      append(table_, model.custom_aprs)
      append(table_, model.ram_aprs)
      append(table_, shared_mirrors(core, model, shared_entries, shared_aprs))
      append(table_, model.flash_aprs)
      append(table_, allocator.periph_aprs(model.isolated, model.grants, model.common_code))
      model.aprs = table_
      check_placed(core, model)
    end
  end
  if type(config.cores) ~= "table" then
    models.mirror_only = {}
    for _, core in ipairs({ "CPU2", "CPU3" }) do
      local mirrors = shared_mirrors(core, nil, shared_entries, shared_aprs)
      if #mirrors > 0 then models.mirror_only[core] = mirrors end
    end
  end
  models.weprot_words = allocator.flash_weprot(all_flash, dev_flash.set_ranges(models.bank_mode), dev_flash.UNIT)
end

-- Renders the three blocks of the build from the placed models.
local function render_blocks(models, config)
  local policy = { ssu_mode = config.ssu_mode == nil and 3 or config.ssu_mode, upp_revision = config.upp_revision,
                   boot = config.boot, debug = config.debug, ramopen_lock = config.ramopen_lock,
                   ramopen_commit = config.ramopen_commit, update_owners = models.update_owners,
                   default_password = M.default_debug_password }
  local marks = render.apr_marks(config)
  local weprot = render.weprot_table(models.weprot_words, config.weprot)
  local persp = config.perspective_core
  if persp ~= nil then
    if not (type(persp) == "string" and models.cores[persp] and models.cores[persp].aprs) then
      fail("perspective_core " .. tostring(persp) .. " is not a configured core")
    end
    return render.generate_perspective(models, persp, policy, marks, weprot)
  end
  -- Each configured secondary core's block comes from that core's own build.
  local blocks = render.generate_perspective(models, "CPU1", policy, marks, weprot)
  for _, core in ipairs({ "CPU2", "CPU3" }) do
    if models.cores[core] then
      blocks[core] = render.generate_perspective(models, core, policy, marks, weprot)[core]
    end
  end
  return blocks
end

-- Every name the marks list must be a region of some core's table.
local function check_marks(models, config)
  local names = {}
  for _, core in ipairs(models.order) do
    for _, apr in ipairs(models.cores[core].aprs or {}) do names[apr.name] = true end
  end
  for _, list in ipairs({ "disable_aprs", "lock_aprs", "commit_aprs" }) do
    local value = config[list]
    if value ~= nil then
      if type(value) ~= "table" then fail(list .. " must be an array of region names") end
      for _, name in ipairs(value) do
        if not names[name] then fail(list .. ": unknown region name " .. tostring(name)) end
      end
    end
  end
end

-- A note for every unpopulated part of a read port that the core's placed flash overlaps.
local function unbacked_notes(models)
  local notes = {}
  for _, core in ipairs({ "CPU1", "CPU3", "CPU2" }) do
    local model = models.cores[core]
    if model and model.flash_aprs then
      for _, range in ipairs(dev_flash.unbacked_ranges(models.bank_mode, core)) do
        local overlapping = {}
        for _, apr in ipairs(model.flash_aprs) do
          if apr.start < range["end"] and apr["end"] >= range.start then overlapping[#overlapping + 1] = apr.name end
        end
        if #overlapping > 0 then
          notes[#notes + 1] = string.format("%s grants flash at 0x%08X-0x%08X, which %s does not populate: its read "
              .. "ports carry %d kB each, not 1024. Regions: %s. SysConfig places them there too, so the image matches "
              .. "what it generates", core, range.start, range["end"] - 1, models.device, dev_flash.populated_kb,
              table.concat(overlapping, ", "))
        end
      end
    end
  end
  return notes
end

function M.build_models(config)
  local models = M.prepare_models(config)
  allocate(models, config)
  return models
end

function M.compute_guards(config, apps_have_custom_bootloader)
  return {
    recovery_safe = config.recovery_safe ~= false,
    allow_no_reflash = config.allow_no_reflash == true,
    custom_bootloader = apps_have_custom_bootloader,
    ssu_mode = config.ssu_mode == nil and 3 or config.ssu_mode,
    route = config.route,
  }
end

local function has_custom_bootloader(config)
  if config.custom_bootloader ~= nil then return true end
  for _, core in ipairs(CORES) do
    local app = type(config.cores) == "table" and config.cores[core] or nil
    if type(app) == "table" and app.custom_bootloader ~= nil then return true end
  end
  return false
end

-- Diagnostics in reporting order: CPU1's, then CPU3's, then CPU2's.
function M.collect_diagnostics(models)
  local yields, notes = {}, {}
  for _, core in ipairs({ "CPU1", "CPU3", "CPU2" }) do
    local model = models.cores[core]
    if model then
      for _, y in ipairs(model.yields) do yields[#yields + 1] = y end
      for _, note in ipairs(model.flasher_notes) do notes[#notes + 1] = note end
    end
  end
  for _, note in ipairs(unbacked_notes(models)) do notes[#notes + 1] = note end
  return yields, notes
end

function M.generate_mode3(config)
  local models = M.build_models(config)
  check_marks(models, config)
  local guards = M.compute_guards(config, has_custom_bootloader(config))
  local yields, notes = M.collect_diagnostics(models)
  if guards.custom_bootloader then
    notes[#notes + 1] = "A custom_bootloader region is reserved; the reflash verdict covers the shipped Torvex flash "
        .. "kernel only, and models nothing about that bootloader's own memory and peripheral needs"
  end
  local blocks = render_blocks(models, config)
  return { CPU1 = blocks.CPU1, CPU2 = blocks.CPU2, CPU3 = blocks.CPU3, periph_yields = yields, flasher_notes = notes,
           guards = guards }
end

function M.generate_seccfg(config, overrides)
  if type(config) ~= "table" then fail("the profile must return a table (got " .. type(config) .. ")") end
  return M.generate_mode3(M.apply_overrides(config, overrides))
end

return M
