-- Link ids, the boot peripherals of a core, RAM and flash placement, peripheral APRs, WEPROT words and the
-- STACK/LINK topology bytes.
local dev_boot = require("dev_boot")
local dev_ram = require("dev_ram")
local dev_periph = require("dev_periph")
local topology = require("topology")
local dev_flash = require("dev_flash")

local M = {}

-- Gives the LINK1 entry id 1, the LINK2 entry id 2 and every other link 3, 4, ... in list order
-- (system links first, then modules).
function M.assign_link_ids(links)
  local next_id = 3
  for _, link in ipairs(links) do
    if link.is_link1 then
      link.id = 1
    elseif link.is_link2 then
      link.id = 2
    else
      link.id = next_id
      next_id = next_id + 1
    end
  end
end

-- The peripherals LINK1 needs for the boot modes that the pins can select: for i = 1..2^pin_count the
-- set of the i-th boot-mode code, merged in order, each name once.
function M.boot_peripherals(codes, pin_count)
  local names, seen = {}, {}
  codes = type(codes) == "table" and codes or {}
  for i = 1, 1 << (pin_count or 0) do
    local code = codes[i]
    if type(code) == "number" then code = string.format("%02X", code) end
    local set = type(code) == "string" and dev_boot.boot_peripherals[code:upper()] or nil
    for _, name in ipairs(set or {}) do
      if not seen[name] then
        seen[name] = true
        names[#names + 1] = name
      end
    end
  end
  return names
end

-- Access of a data region or stack memory: read/write for every link bound to it as its stack or naming it
-- in its read/write set. Returns a map of link id to access code.
function M.derive_access(name, links)
  local map = {}
  for _, link in ipairs(links) do
    if link.stack_region == name or (link.rw_set and link.rw_set[name]) then map[link.id] = topology.ACCESS_RW end
  end
  return map
end

local function apr_from(region, start, last)
  return { start = start, ["end"] = last, access = region.access or 0, nb_access = region.nb_access or region.access or 0,
           linkid = region.linkid, xe = region.xe, apilink = region.apilink or 0, apilinke = region.apilinke or false,
           name = region.name, rtype = region.rtype or region.type }
end

local function free_text(units)
  local free, largest, run = 0, 0, 0
  local previous
  for _, unit in ipairs(units) do
    if not unit.used then
      free = free + 1
      if previous and not previous.used and previous["end"] == unit.start then run = run + 1 else run = 1 end
      if run > largest then largest = run end
    end
    previous = unit
  end
  return free * 4.0, largest * 4.0
end

-- The lowest ("D") or highest ("U") run of `count` address-contiguous units among `candidates`.
local function find_run(candidates, count, direction)
  local runs = {}
  local first, length = 1, 0
  for i, unit in ipairs(candidates) do
    if length > 0 and candidates[i - 1]["end"] == unit.start then
      length = length + 1
    else
      first, length = i, 1
    end
    if length >= count then runs[#runs + 1] = i - count + 1 end
  end
  if #runs == 0 then return nil end
  return direction == "U" and runs[#runs] or runs[1]
end

-- Places one RAM region by its core's preference list; nil when nothing fits.
function M.place_ram(units, region, cpu)
  local count = math.max(1, (region.mem_kb or 4) // 4)
  local prefs = dev_ram.prefs[cpu][region.type == "Code" and "Code" or "Data"]
  for _, pref in ipairs(prefs) do
    local candidates = {}
    for _, unit in ipairs(units) do
      if not unit.used and (unit.pool == pref[1] or region.zero_wait_state == false) then
        candidates[#candidates + 1] = unit
      end
    end
    local first = find_run(candidates, count, pref[2])
    if first then
      for i = first, first + count - 1 do candidates[i].used = true end
      return apr_from(region, candidates[first].start, candidates[first + count - 1]["end"] - 1)
    end
  end
  return nil
end

-- The automatic pass: LINK2 RAM code first, zero-wait before not, larger first, Code before Data, then
-- gathered order.
function M.allocate_ram(regions, cpu, units)
  local order = {}
  for index, region in ipairs(regions) do order[#order + 1] = { region = region, index = index } end
  local function key(item)
    local r = item.region
    return r.special_apr_status == "link2_ram_code" and 0 or 1, r.zero_wait_state == false and 1 or 0,
        -(r.mem_kb or 4), r.type == "Code" and 0 or 1, item.index
  end
  table.sort(order, function(a, b)
    local a1, a2, a3, a4, a5 = key(a)
    local b1, b2, b3, b4, b5 = key(b)
    if a1 ~= b1 then return a1 < b1 end
    if a2 ~= b2 then return a2 < b2 end
    if a3 ~= b3 then return a3 < b3 end
    if a4 ~= b4 then return a4 < b4 end
    return a5 < b5
  end)
  local aprs = {}
  for _, item in ipairs(order) do
    local region = item.region
    local apr = M.place_ram(units, region, cpu)
    if not apr then
      local free, largest = free_text(units)
      local kb = region.mem_kb or 4
      local reason = free < kb
          and "the pool has no room left; a fixed-address region or an earlier placement already claims it"
          or "the free space is split across the four non-contiguous RAM blocks and a region cannot span two of them"
      error(string.format("ram: %s (%s kB) does not fit the free RAM space: %.1f kB free, largest contiguous run "
                          .. "%.1f kB -- %s", region.name, tostring(kb), free, largest, reason), 0)
    end
    aprs[#aprs + 1] = apr
  end
  return aprs
end

-- A pinned RAM region: the units from its address on must be free and address-contiguous.
function M.place_ram_custom(units, region, cpu)
  local count = math.max(1, (region.mem_kb or 4) // 4)
  local label = region.field or region.name
  local address = region.address
  local pools = dev_ram.custom_code_pools[cpu]
  if pools and region.type == "Code" then
    local last = address + count * dev_ram.UNIT
    for _, unit in ipairs(units) do
      if unit.start < last and unit["end"] > address and not pools[unit.pool] then
        error(string.format("ram: %s cannot claim 0x%X (%s is not a %s code pool)", label, address, unit.pool, cpu), 0)
      end
    end
  end
  local first
  for i, unit in ipairs(units) do
    if unit.start == address and not unit.used then first = i break end
  end
  local ok = first ~= nil and first + count - 1 <= #units
  if ok then
    for i = first + 1, first + count - 1 do
      if units[i].used or units[i].start ~= units[i - 1]["end"] then ok = false break end
    end
  end
  if not ok then
    error(string.format("ram: %s cannot claim 0x%X (not a free unit-aligned RAM range)", label, address), 0)
  end
  for i = first, first + count - 1 do units[i].used = true end
  return apr_from(region, units[first].start, units[first + count - 1]["end"] - 1)
end

-- A whole number in upper-case hexadecimal; sizes are only checked to be positive multiples of 4 kB, so one
-- beyond the integers is still a number to report.
local function whole_hex(value)
  local integer = math.tointeger(value)
  if integer then return string.format("%X", integer) end
  local digits = {}
  while value >= 1 do
    local digit = math.floor(math.fmod(value, 16))
    digits[#digits + 1] = string.format("%X", digit)
    value = math.floor(value / 16)
  end
  return string.reverse(table.concat(digits))
end

-- Flash placement in list order over 4 kB sectors from `base` up to `limit` (exclusive): a pinned region
-- must sit on free sectors of the space; an unpinned one takes the first free run scanning up from the
-- base, so a later small region fills a gap an earlier large one skipped.
function M.allocate_flash(regions, base, unit, limit)
  local sectors = (limit - base) // unit
  local used = {}
  local aprs = {}
  for _, region in ipairs(regions) do
    local count = ((region.mem_kb or 4) * 0x400 + unit - 1) // unit
    local label = region.field or region.name
    local first
    if region.address ~= nil then
      local address = region.address
      if address < base or (address - base) % unit ~= 0 or address >= limit then
        error(string.format("flash: %s address 0x%X is not a sector address in this core's flash space", label,
                            address), 0)
      end
      first = (address - base) // unit
      if first + count > sectors then
        error(string.format("flash: %s does not fit the bank mode's flash space (needs up to 0x%s, space ends at 0x%X)",
                            label, whole_hex(address + count * unit), limit), 0)
      end
      for s = first, first + count - 1 do
        if used[s] then
          error(string.format("flash: %s overlaps an already placed region at 0x%X", label, base + s * unit), 0)
        end
      end
    else
      local run = 0
      for s = 0, sectors - 1 do
        if used[s] then run = 0 else run = run + 1 end
        if run == count then first = s - count + 1 break end
      end
      if not first then
        error(string.format("flash: %s does not fit the bank mode's flash space (no free run of %.0f sectors)",
                            region.name, count), 0)
      end
    end
    for s = first, first + count - 1 do used[s] = true end
    local start = base + first * unit
    aprs[#aprs + 1] = apr_from(region, start, start + count * unit - 1)
  end
  return aprs
end

-- The device table sorted by start address, ties in table order.
local function sorted_peripherals()
  local order = {}
  for index, block in ipairs(dev_periph.list) do order[#order + 1] = { block = block, index = index } end
  table.sort(order, function(a, b)
    if a.block.start ~= b.block.start then return a.block.start < b.block.start end
    return a.index < b.index
  end)
  return order
end

local function frame(address)
  if address < 0x60000000 then return 0 end
  return (address >> 22) & 3
end

local NEVER_MERGE = { EMIF_CFG_REGS = "RTDMA1_CH1_REGS", CPU3_DLT_FIFO_REGS = "EPWM1_REGS" }

-- Merges consecutive list entries of equal access in one 4 MB frame into regions { start, end, access }.
function M.allocate_peripheral_auto(list)
  local regions = {}
  local current, previous
  for _, entry in ipairs(list) do
    local joins = current ~= nil and entry.index == previous.index + 1 and entry.access == current.access
        and frame(entry.start) == frame(previous.start) and NEVER_MERGE[previous.name] ~= entry.name
    if joins then
      current["end"] = entry["end"] - 1
    else
      current = { start = entry.start, ["end"] = entry["end"] - 1, access = entry.access }
      regions[#regions + 1] = current
    end
    previous = entry
  end
  return regions
end

-- Isolated peripherals first (no access), then the granted ones merged into PeriphAutoRegion0, 1, ...
function M.periph_aprs(isolated, grants, common_code)
  local aprs = {}
  local apilink, apilinke = common_code or 0, common_code ~= nil
  for _, name in ipairs(isolated or {}) do
    local block = dev_periph.by_name[name]
    aprs[#aprs + 1] = { start = block.start, ["end"] = block["end"] - 1, access = 0, nb_access = 0, linkid = 2,
                        xe = false, apilink = apilink, apilinke = apilinke, name = name, rtype = "Peripheral" }
  end
  local list = {}
  for position, item in ipairs(sorted_peripherals()) do
    local ids = grants[item.block.name]
    if ids and next(ids) then
      local map = {}
      for id in pairs(ids) do map[id] = topology.ACCESS_RW end
      list[#list + 1] = { name = item.block.name, start = item.block.start, ["end"] = item.block["end"],
                          index = position, access = topology.encode_access(map) }
    end
  end
  for index, region in ipairs(M.allocate_peripheral_auto(list)) do
    aprs[#aprs + 1] = { start = region.start, ["end"] = region["end"], access = region.access,
                        nb_access = region.access, linkid = 2, xe = false, apilink = apilink, apilinke = apilinke,
                        name = "PeriphAutoRegion" .. (index - 1), rtype = "Peripheral" }
  end
  return aprs
end

-- Per flash code set: word A protects sectors 0..31 one by one, word B groups of 8 from sector 32 on.
function M.flash_weprot(flash_aprs, set_ranges, unit)
  unit = unit or 0x1000
  local words = {}
  for _, range in ipairs(set_ranges) do words[range.set] = { a = 0, b = 0 } end
  for _, apr in ipairs(flash_aprs) do
    for address = apr.start, apr["end"], unit do
      for _, range in ipairs(set_ranges) do
        if address >= range.start and address < range["end"] then
          local index = (address - range.start) // unit
          local w = words[range.set]
          if index < 32 then
            w.a = w.a | (1 << index)
          else
            w.b = w.b | (1 << (index // 8))
          end
        end
      end
    end
  end
  return words
end

-- STACKn (n = 3..7) takes the zone of the stack record with id n (1 when none); LINKn (n = 3..15) the id of
-- the stack whose record lists link n (2 when none; a later record wins).
function M.build_topology_cfg(stacks, num_stack, num_link)
  local stack_bytes, link_bytes = {}, {}
  for i = 1, num_stack do stack_bytes[i] = 1 end
  for i = 1, num_link do link_bytes[i] = 2 end
  for _, record in ipairs(stacks) do
    if record.id >= 3 and record.id < 3 + num_stack then stack_bytes[record.id - 2] = record.zone or 1 end
    for _, link in ipairs(record.links or {}) do
      if link >= 3 and link < 3 + num_link then link_bytes[link - 2] = record.id end
    end
  end
  return stack_bytes, link_bytes
end

-- The region model of one prepared core: stack binding, the access model, the RAM and flash regions with
-- their pinned order, expected addresses, rw_aprs claims and the topology records.
do
  local allocator = M
  local M = {}

local SUB_POSITION = { codeAPR_Flash = 1, codeAPR_RAM = 2, dataAPR_RW = 3, dataAPR = 3, dataAPR_RO = 4 }
local FLASH_PRIORITY = { link2_flash_code = 1, signature_CPU3 = 2, signature_CPU1 = 3 }

local function fail(message)
  error(message, 0)
end

local function is_address(value)
  return math.type(value) == "integer" and value >= 0
    or math.type(value) == "float" and value >= 0 and value == math.floor(value) and math.tointeger(value) ~= nil
end

local function is_size(value)
  return type(value) == "number" and value > 0 and value % 4 == 0
end

-- The fields of an extra_aprs entry; a misspelled one would silently fall back to its default.
local EXTRA_FIELDS = {}
for _, key in ipairs({ "name", "type", "memory_type", "size_kb", "zero_wait_state", "execute_link", "fixed_address",
                       "links_rw", "links_read", "expect_address" }) do
  EXTRA_FIELDS[key] = true
end

-- Checks one extra_aprs entry's own fields before its region is built.
local function check_extra_entry(entry)
  if type(entry) ~= "table" or type(entry.name) ~= "string" or entry.name == "" then
    fail("extra_aprs: every entry needs a name")
  end
  local owner = 'extra_aprs "' .. entry.name .. '"'
  local keys = {}
  for key in pairs(entry) do keys[#keys + 1] = tostring(key) end
  table.sort(keys)
  for _, key in ipairs(keys) do
    if not EXTRA_FIELDS[key] then
      fail(owner .. ': unknown field "' .. key .. '" (a misspelled field would silently fall back to its default)')
    end
  end
  if entry.size_kb ~= nil and not is_size(entry.size_kb) then
    fail(owner .. ": size_kb must be a positive multiple of 4 kB (got " .. tostring(entry.size_kb) .. ")")
  end
  if entry.fixed_address ~= nil and not is_address(entry.fixed_address) then
    fail(owner .. ": fixed_address must be an integer address (got " .. tostring(entry.fixed_address) .. ")")
  end
  if entry.zero_wait_state ~= nil and type(entry.zero_wait_state) ~= "boolean" then
    fail(owner .. ": zero_wait_state must be true or false (got " .. tostring(entry.zero_wait_state) .. ")")
  end
  for _, field in ipairs({ "links_rw", "links_read" }) do
    if entry[field] ~= nil and type(entry[field]) ~= "table" then
      fail(owner .. ": " .. field .. " must be an array of link names (got " .. tostring(entry[field]) .. ")")
    end
  end
end

local function map_of(ids, code)
  local map = {}
  for _, id in ipairs(ids) do map[id] = code end
  return map
end

-- Builds the model's regions; `model` is a prepared core ({ core, app, links, link_ids, common_code, ... }).
function M.build(model)
  local core, app, links = model.core, model.app, model.links
  local prefix = core .. "_"
  local label_prefix = (core == "CPU1") and "" or (core .. " ")
  local api = model.common_code
  local function api_fields(region, with_api)
    if with_api and api then
      region.apilink, region.apilinke = api, true
    else
      region.apilink, region.apilinke = 0, false
    end
    return region
  end

  for _, link in ipairs(links) do
    local e = link.entry
    if e.combine_ro_rw then
      if not e.ro_data_in_ram then fail(link.name .. ": combine_ro_rw requires ro_data_in_ram") end
      if e.rw_data_kb == nil then
        fail(link.name .. ": combine_ro_rw requires rw_data_kb (the combined RO+RW size); without it both regions "
             .. "would vanish")
      end
    end
  end
  -- CPU2 has no flash bank.
  if core == "CPU2" then
    local function refuse(what) fail("cores.CPU2: " .. what .. " is not available (CPU2 has no flash bank)") end
    if app.flash_load_size_kb ~= nil then refuse("flash_load_size_kb") end
    if app.custom_bootloader ~= nil then refuse("custom_bootloader") end
    for _, entry in ipairs(app.extra_aprs or {}) do
      if type(entry) == "table" and entry.memory_type == "Flash" then refuse("a flash APR") end
    end
    for _, link in ipairs(links) do
      if link.entry.code_flash_kb ~= nil then refuse(link.name .. ".code_flash_kb") end
      if link.entry.ro_data_kb ~= nil and not link.entry.ro_data_in_ram then
        refuse(link.name .. ".ro_data_kb in flash (set ro_data_in_ram)")
      end
    end
  end

  -- Link region names and stack binding.
  local by_name = {}
  for _, link in ipairs(links) do
    by_name[link.name] = link
    link.region = (link.kind == "system_links" and prefix or "") .. link.name
    link.data_region = link.region .. "_data"
    link.rw_set = { [link.data_region] = true }
  end
  local stack_regions = {}
  for index, stack in ipairs(app.system_stacks) do stack_regions[index] = prefix .. stack.name .. "_mem" end
  local stack_owner = {}
  for _, link in ipairs(links) do
    if link.is_link1 then link.stack_region = stack_regions[1]; stack_owner[stack_regions[1] or ""] = link end
    if link.is_link2 then link.stack_region = stack_regions[2]; stack_owner[stack_regions[2] or ""] = link end
  end
  for _, sandbox in ipairs(app.sandboxes) do
    for _, name in ipairs(sandbox.links or {}) do
      local link = by_name[name]
      if not link then
        fail(core .. ' sandbox "' .. tostring(sandbox.name) .. '": unknown link "' .. tostring(name)
             .. '" (no system link or module has that name)')
      end
      link.stack_region = sandbox.name .. "_mem"
    end
  end
  local joiners = {}
  for _, link in ipairs(links) do
    local stack = link.entry.stack
    if stack ~= nil then
      for index, s in ipairs(app.system_stacks) do
        if s.name == stack then
          link.stack_region = stack_regions[index]
          joiners[index] = joiners[index] or {}
          table.insert(joiners[index], link.id)
          local owner = stack_owner[stack_regions[index]]
          if owner and link.entry.stack_owner_rw ~= false then owner.rw_set[link.data_region] = true end
        end
      end
    end
  end

  -- Derived-access regions and rw_aprs claims.
  local derived = {}
  model.rw_claims = {}
  for _, link in ipairs(links) do
    for _, name in ipairs(link.entry.rw_aprs or {}) do
      link.rw_set[name] = true
      model.rw_claims[#model.rw_claims + 1] = {
        owner = (link.kind == "system_links" and "system_links" or "modules") .. ' "' .. link.name .. '"',
        region = name }
    end
  end
  local function data_access(name)
    derived[name] = true
    return topology.encode_access(allocator.derive_access(name, links))
  end

  -- Pinned order and labels.
  local expected = {}
  model.expected = expected
  local function check_expected(label, value)
    if not is_address(value) then fail(label .. ": address must be an integer address (got " .. tostring(value) .. ")") end
  end
  local function pin(region, number, entry_name, entry, sub)
    if sub then
      local address = entry.fixed_addresses and entry.fixed_addresses[sub]
      if address ~= nil then
        region.address, region.cseq, region.csub = address, number, SUB_POSITION[sub]
        region.field = label_prefix .. entry_name .. ".fixed_addresses." .. sub
      end
      local expect = entry.expect_addresses and entry.expect_addresses[sub]
      if expect ~= nil then
        check_expected(label_prefix .. entry_name .. ".expect_addresses." .. sub, expect)
        expected[#expected + 1] = { name = region.name, address = expect,
                                    label = label_prefix .. entry_name .. ".expect_addresses." .. sub }
      end
    else
      if entry.fixed_address ~= nil then
        region.address, region.cseq, region.csub = entry.fixed_address, number, 1
        region.field = label_prefix .. entry_name .. ".fixed_address"
      end
      if entry.expect_address ~= nil then
        check_expected(label_prefix .. entry_name .. ".expect_address", entry.expect_address)
        expected[#expected + 1] = { name = region.name, address = entry.expect_address,
                                    label = label_prefix .. entry_name .. ".expect_address" }
      end
    end
    return region
  end
  local numbers = {}
  local n = 0
  if app.extra_aprs ~= nil and type(app.extra_aprs) ~= "table" then
    fail(core .. ": extra_aprs must be an array of APR entries (got " .. tostring(app.extra_aprs) .. ")")
  end
  for _, group in ipairs({ app.system_links, app.system_stacks, app.modules, app.sandboxes, app.extra_aprs or {} }) do
    for _, entry in ipairs(group) do
      n = n + 1
      numbers[entry] = n
    end
  end

  -- RAM regions.
  local ram = {}
  local function add_ram(region) ram[#ram + 1] = region end
  local function link_ram_code(link)
    local e = link.entry
    if e.code_ram_kb ~= nil then
      add_ram(pin(api_fields({ name = link.region .. "_codeRAM", type = "Code", mem_kb = e.code_ram_kb,
                               linkid = link.id, xe = true, access = 0,
                               special_apr_status = link.is_link2 and "link2_ram_code" or "none" }, true),
                  numbers[e], link.name, e, "codeAPR_RAM"))
    end
    if e.ro_data_in_ram and not e.combine_ro_rw and e.ro_data_kb ~= nil then
      local access = topology.encode_access({ [link.id] = topology.ACCESS_RD })
      add_ram(pin(api_fields({ name = link.region .. "_dataRO", type = "Code", mem_kb = e.ro_data_kb, linkid = 2,
                               xe = false, access = access }, true), numbers[e], link.name, e, "dataAPR_RO"))
    end
  end
  local function link_data(link)
    local e = link.entry
    if e.rw_data_kb == nil then return end
    local access = data_access(link.data_region)
    add_ram(pin(api_fields({ name = link.data_region, type = "Data", mem_kb = e.rw_data_kb, linkid = 2, xe = false,
                             access = access, nb_access = access }, link.name ~= "CommonCode"),
                numbers[e], link.name, e, e.combine_ro_rw and "dataAPR" or "dataAPR_RW"))
  end
  for _, link in ipairs(links) do if link.kind == "system_links" then link_ram_code(link) end end
  for _, link in ipairs(links) do if link.kind == "modules" then link_ram_code(link) end end
  for _, link in ipairs(links) do if link.kind == "system_links" then link_data(link) end end
  for index, stack in ipairs(app.system_stacks) do
    add_ram(pin(api_fields({ name = stack_regions[index], type = "Data", mem_kb = stack.stack_mem_kb or 4, linkid = 2,
                             xe = false, access = data_access(stack_regions[index]), nb_access = 0 }, true),
                numbers[stack], stack.name, stack))
  end
  for _, link in ipairs(links) do if link.kind == "modules" then link_data(link) end end
  for _, sandbox in ipairs(app.sandboxes) do
    local name = sandbox.name .. "_mem"
    add_ram(pin(api_fields({ name = name, type = "Data", mem_kb = sandbox.stack_mem_kb or 4, linkid = 2, xe = false,
                             access = data_access(name), nb_access = 0 }, true), numbers[sandbox], sandbox.name,
                sandbox))
  end

  -- extra_aprs.
  local user_flash = {}
  for _, entry in ipairs(app.extra_aprs or {}) do
    check_extra_entry(entry)
    local name = entry.name
    if name == "CERT" then fail('extra_aprs "CERT": the name is reserved for the certificate region') end
    if entry.type ~= "Code" and entry.type ~= "Data" then fail("extra_aprs: " .. name .. ' type must be "Code" or "Data"') end
    local memory = entry.memory_type == nil and "RAM" or entry.memory_type
    if memory ~= "RAM" and memory ~= "Flash" then
      fail("extra_aprs: " .. name .. ' memory_type must be "RAM" or "Flash"')
    end
    local map = {}
    for _, link_name in ipairs(entry.links_rw or {}) do
      if not by_name[link_name] then fail("extra_aprs: " .. name .. " links_rw names unknown link " .. tostring(link_name)) end
      map[by_name[link_name].id] = topology.ACCESS_RW
    end
    for _, link_name in ipairs(entry.links_read or {}) do
      if not by_name[link_name] then
        fail("extra_aprs: " .. name .. " links_read names unknown link " .. tostring(link_name))
      end
      local id = by_name[link_name].id
      if map[id] == nil then map[id] = topology.ACCESS_RD end
    end
    local linkid, xe = 2, false
    if entry.execute_link ~= nil then
      if entry.type ~= "Code" then fail("extra_aprs: " .. name .. " execute_link is only valid on a Code region") end
      local link = by_name[entry.execute_link]
      if not link then fail("extra_aprs: " .. name .. " execute_link names unknown link " .. tostring(entry.execute_link)) end
      linkid, xe = link.id, true
    end
    local access = topology.encode_access(map)
    local region = { name = name, type = entry.type, mem_kb = entry.size_kb or 4, linkid = linkid, xe = xe,
                     access = access, nb_access = access, zero_wait_state = entry.zero_wait_state ~= false }
    api_fields(region, entry.type == "Data" or memory == "RAM")
    pin(region, numbers[entry], name, entry)
    if memory == "RAM" then add_ram(region) else user_flash[#user_flash + 1] = region end
  end

  -- Flash regions.
  local flash = {}
  local base = dev_flash.flash_base[core]
  local link1 = { [1] = topology.ACCESS_RD }
  if core ~= "CPU2" then
    flash[#flash + 1] = { name = "APR_RESERVED_sign_" .. core, type = "Data", mem_kb = 4, linkid = 2, xe = false,
                          access = topology.encode_access(link1), apilink = 0, apilinke = false, address = base,
                          ftag = "signature_" .. core, cseq = -3, csub = 1 }
    if core == "CPU1" and app.custom_bootloader ~= nil then
      local kb = app.custom_bootloader.size_kb or 12
      flash[#flash + 1] = { name = "APR_RESERVED_custom_bootloader", type = "Code", mem_kb = kb, linkid = 1, xe = true,
                            access = topology.encode_access(link1), apilink = 0, apilinke = false,
                            address = base + 0x1000, ftag = "signature_CPU1", cseq = -2, csub = 1 }
      flash[#flash + 1] = { name = "APR_RESERVED_app_cert", type = "Data", mem_kb = 4, linkid = 2, xe = false,
                            access = topology.encode_access(link1), apilink = 0, apilinke = false,
                            address = base + 0x1000 + kb * 0x400, ftag = "signature_CPU1", cseq = -1, csub = 1 }
    end
    for _, link in ipairs(links) do
      if link.is_link2 and link.entry.code_flash_kb ~= nil then
        flash[#flash + 1] = pin({ name = link.region .. "_codeFlash", type = "Code", mem_kb = link.entry.code_flash_kb,
                                  linkid = link.id, xe = true, access = 0, apilink = 0, apilinke = false,
                                  ftag = "link2_flash_code" }, numbers[link.entry], link.name, link.entry, "codeAPR_Flash")
      end
    end
    if app.flash_load_size_kb ~= nil then
      flash[#flash + 1] = api_fields({ name = "APR_FlashLoad_" .. core, type = "Data", mem_kb = app.flash_load_size_kb,
                                       linkid = 2, xe = false, access = 0 }, true)
    end
  end
  local by_id = {}
  for _, link in ipairs(links) do by_id[link.id] = link end
  for id = 1, 16 do
    local link = by_id[id]
    if link then
      local e = link.entry
      local code, ro
      if e.code_flash_kb ~= nil and not link.is_link2 then
        code = pin({ name = link.region .. "_codeFlash", type = "Code", mem_kb = e.code_flash_kb, linkid = link.id,
                     xe = true, access = 0, apilink = 0, apilinke = false }, numbers[e], link.name, e, "codeAPR_Flash")
      end
      if e.ro_data_kb ~= nil and not e.ro_data_in_ram then
        local access = topology.encode_access({ [link.id] = topology.ACCESS_RD })
        ro = pin(api_fields({ name = link.region .. "_dataRO", type = "Code", mem_kb = e.ro_data_kb, linkid = 2,
                              xe = false, access = access }, true), numbers[e], link.name, e, "dataAPR_RO")
      end
      local first, second = code, ro
      if core == "CPU3" then first, second = ro, code end
      if first then flash[#flash + 1] = first end
      if second then flash[#flash + 1] = second end
    end
  end
  for _, region in ipairs(user_flash) do flash[#flash + 1] = region end
  if core == "CPU1" and type(app.secondary_flash_kb) == "table" and app.secondary_flash_kb.CPU2 ~= nil then
    flash[#flash + 1] = api_fields({ name = "CPU2_FLASH_REGION", type = "Data", mem_kb = app.secondary_flash_kb.CPU2,
                                     linkid = 2, xe = false, access = 0 }, true)
  end
  if #flash > 0 and base == nil then fail("cores." .. core .. ": no secondary flash bank geometry for this core") end

  -- Custom split.
  local pinned_flash, free_flash = {}, {}
  for index, region in ipairs(flash) do
    region.rtype = region.type
    region.order = index
    if region.address ~= nil then pinned_flash[#pinned_flash + 1] = region else free_flash[#free_flash + 1] = region end
  end
  table.sort(pinned_flash, function(a, b)
    local pa, pb = FLASH_PRIORITY[a.ftag] or 4, FLASH_PRIORITY[b.ftag] or 4
    if pa ~= pb then return pa < pb end
    if a.cseq ~= b.cseq then return a.cseq < b.cseq end
    if a.csub ~= b.csub then return a.csub < b.csub end
    return a.order < b.order
  end)
  model.flash_regions = pinned_flash
  for _, region in ipairs(free_flash) do model.flash_regions[#model.flash_regions + 1] = region end
  model.flash_base = base

  model.ram_custom, model.ram_auto = {}, {}
  for index, region in ipairs(ram) do
    region.order = index
    if region.zero_wait_state == nil then region.zero_wait_state = true end
    if region.address ~= nil then model.ram_custom[#model.ram_custom + 1] = region
    else model.ram_auto[#model.ram_auto + 1] = region end
  end
  table.sort(model.ram_custom, function(a, b)
    if a.cseq ~= b.cseq then return a.cseq < b.cseq end
    if a.csub ~= b.csub then return a.csub < b.csub end
    return a.order < b.order
  end)
  model.derived = derived

  -- Topology records.
  local records = {}
  local any_joiner = next(joiners) ~= nil
  if any_joiner then
    for index, stack in ipairs(app.system_stacks) do
      if joiners[index] then records[#records + 1] = { id = index, zone = stack.zone or 1, links = joiners[index] } end
    end
  end
  for index, sandbox in ipairs(app.sandboxes) do
    local ids = {}
    for _, name in ipairs(sandbox.links or {}) do ids[#ids + 1] = by_name[name].id end
    records[#records + 1] = { id = #app.system_stacks + index, zone = sandbox.zone or 1, links = ids }
  end
  model.stack_own, model.link_cfg = allocator.build_topology_cfg(records, 5, 13)
  local all = {}
  for _, stack in ipairs(app.system_stacks) do all[#all + 1] = stack.zone or 1 end
  for _, sandbox in ipairs(app.sandboxes) do all[#all + 1] = sandbox.zone or 1 end
  for i = #all + 1, 5 do all[i] = 1 end
  model.stack_all = all
  return model
end

  allocator.build_regions = M.build
end

return M
