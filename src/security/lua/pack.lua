-- Writes the field table of one block into its 2048 bytes and chains the SECCFG CRC across the blocks of
-- one build. Only the fields present in the table are written; every other byte keeps the background.
--
-- Field table keys: background; apr_mode ("mode3"); aprs (placed APR descriptors); unused_lock,
-- unused_commit; stack (5 bytes), link (13 bytes); weprot = { code = {bank, lock, commit},
-- data = {bank, lock, commit}, flc = { <set name> = { a, b, lock, commit } } }; owners (4 words);
-- passwords (<layout.PW name> = 32 hex characters); debug_cfg, debug_cfg_lock, debug_cfg_commit,
-- hsm_lockout, enable_xtal; boot (flag) with bootpin_config, bootdef_low, bootdef_high, lpost_en,
-- error_sts_pin, boot_loader_lock, mpost_en, emu_booten, ramopen_lock, ramopen_commit; sect_status,
-- sect_update_ctr (flags); format_ver, ssu_mode, upp_revision; crc (flag) and crc_state (carried in).
local layout = require("layout")
local topology = require("topology")
local dev_ssu = require("dev_ssu")

local M = {}

local function writer(background)
  local bytes = {}
  for i = 1, layout.SIZE do bytes[i] = background end
  local w = { bytes = bytes }
  function w.put(offset, text)
    for i = 1, #text do bytes[offset + i] = text:byte(i) end
  end
  function w.u8(offset, value) bytes[offset + 1] = value & 0xFF end
  function w.u16(offset, value) w.put(offset, string.pack("<I2", value & 0xFFFF)) end
  function w.u32(offset, value) w.put(offset, string.pack("<I4", value & 0xFFFFFFFF)) end
  function w.text()
    local parts = {}
    for i = 1, #bytes, 256 do
      parts[#parts + 1] = string.char(table.unpack(bytes, i, math.min(i + 255, #bytes)))
    end
    return table.concat(parts)
  end
  return w
end

-- A 128-bit password written as 32 hex digits, most significant first, is stored as two little-endian
-- 64-bit words, low word first: the hex pairs in reverse order.
local function password_bytes(name, hex)
  if type(hex) ~= "string" or #hex ~= 32 or hex:find("[^%x]") then
    error("pack: password " .. name .. " must be 32 hex characters", 0)
  end
  local out = {}
  for i = 31, 1, -2 do out[#out + 1] = string.char(tonumber(hex:sub(i, i + 1), 16)) end
  return table.concat(out)
end

local function write_aprs(w, fields)
  local aprs = fields.aprs or {}
  if #aprs > layout.NUM_APR_LOGICAL then
    error("APR table overflow: " .. #aprs .. " regions exceed the " .. layout.NUM_APR_LOGICAL .. " APR slots", 0)
  end
  for i, apr in ipairs(aprs) do
    w.put(layout.APR_BASE + (i - 1) * layout.APR_STRIDE, topology.apr_row(apr))
  end
  local fill = topology.fill_row(fields.unused_lock, fields.unused_commit)
  for row = #aprs, layout.NUM_APR_LOGICAL - 1 do
    w.put(layout.APR_BASE + row * layout.APR_STRIDE, fill)
  end
  local zero = string.rep("\0", layout.APR_STRIDE)
  for row = layout.NUM_APR_LOGICAL, layout.NUM_APR_PHYSICAL - 1 do
    w.put(layout.APR_BASE + row * layout.APR_STRIDE, zero)
  end
end

local function write_weprot(w, weprot)
  for key, offset in pairs({ code = layout.WEPROT_CODE, data = layout.WEPROT_DATA }) do
    local bank = weprot[key]
    if bank then
      w.u8(offset, bank.bank or 1)
      w.u8(offset + 1, bank.lock or 1)
      w.u8(offset + 2, bank.commit or 1)
    end
  end
  local sets = weprot.flc or {}
  for _, name in ipairs(layout.WEPROT_FLC_NAMES) do
    local set = sets[name] or {}
    local offset = layout.WEPROT_FLC[name]
    w.u32(offset, set.a or 0)
    w.u8(offset + layout.WEPROT_FLC_LOCK_OFFSET, set.lock or 1)
    w.u8(offset + layout.WEPROT_FLC_COMMIT_OFFSET, set.commit or 1)
    w.u32(offset + layout.WEPROT_FLC_B_OFFSET, set.b or 0)
  end
end

local BYTE_FIELDS = {
  debug_cfg_lock = layout.DEBUG_CFG_LOCK, debug_cfg_commit = layout.DEBUG_CFG_COMMIT,
  hsm_lockout = layout.HSM_LOCKOUT, enable_xtal = layout.ENABLE_XTAL, format_ver = layout.SECCFG_FORMAT_VER,
}
local BOOT_BYTES = {
  lpost_en = layout.LPOST_EN, error_sts_pin = layout.ERROR_STS_PIN, boot_loader_lock = layout.BOOT_LOADER_LOCK,
  mpost_en = layout.MPOST_EN, emu_booten = layout.EMU_BOOTEN, ramopen_lock = layout.RAMOPEN_LOCK,
  ramopen_commit = layout.RAMOPEN_COMMIT,
}

-- The CRC counts the DISABLE bit of a marked used row as clear; fill rows keep theirs.
local function crc_shadow(w, fields)
  local shadow = w.text()
  local parts, from = {}, 1
  for i, apr in ipairs(fields.aprs or {}) do
    if apr.disable then
      local at = layout.APR_BASE + (i - 1) * layout.APR_STRIDE + layout.APR_CONFIG_OFFSET + 1
      parts[#parts + 1] = shadow:sub(from, at - 1)
      parts[#parts + 1] = string.char(shadow:byte(at) & ~0x40 & 0xFF)
      from = at + 1
    end
  end
  parts[#parts + 1] = shadow:sub(from)
  return table.concat(parts)
end

-- Returns the 2048-byte block and the CRC state to carry into the next block of the build (nil without
-- a CRC).
function M.pack(fields)
  local w = writer(fields.background or 0)
  if fields.apr_mode == "mode3" then write_aprs(w, fields) end
  if fields.stack then
    for i = 1, layout.NUM_STACK do w.u8(layout.STACK_CFG + i - 1, fields.stack[i] or 1) end
  end
  if fields.link then
    for i = 1, layout.NUM_LINK do w.u8(layout.LINK_CFG + i - 1, fields.link[i] or 2) end
  end
  if fields.weprot then write_weprot(w, fields.weprot) end
  if fields.owners then
    for i = 1, 4 do w.u16(layout.ZONE_CFG + 2 * (i - 1), fields.owners[i] or 0) end
  end
  if fields.passwords then
    for _, name in ipairs(layout.PW_NAMES) do
      local hex = fields.passwords[name]
      if hex ~= nil then w.put(layout.PW[name], password_bytes(name, hex)) end
    end
  end
  if fields.debug_cfg then w.u16(layout.DEBUG_CFG, fields.debug_cfg) end
  for key, offset in pairs(BYTE_FIELDS) do
    if fields[key] then w.u8(offset, fields[key]) end
  end
  if fields.boot then
    w.u32(layout.BOOTPIN_CONFIG, fields.bootpin_config or 0)
    for key, offset in pairs(BOOT_BYTES) do
      if fields[key] then w.u8(offset, fields[key]) end
    end
    w.u32(layout.BOOTDEF_LOW, fields.bootdef_low or 0)
    w.u32(layout.BOOTDEF_HIGH, fields.bootdef_high or 0)
  end
  if fields.sect_status then
    w.u32(layout.SECT_STATUS, 0x55555555)
    w.u32(layout.SECT_STATUS + 4, 0x55555555)
  end
  if fields.sect_update_ctr then w.put(layout.SECT_UPDATE_CTR, string.rep("\xFF", 8)) end
  if fields.ssu_mode then w.u32(layout.SSU_MODE, fields.ssu_mode) end
  if fields.upp_revision then w.u16(layout.UPP_REVISION, fields.upp_revision) end

  local state
  if fields.crc then
    state = dev_ssu.crc32_update(fields.crc_state or 0xFFFFFFFF, crc_shadow(w, fields), layout.CRC_REGIONS)
    w.u32(layout.SECCFG_CRC, ~state)
  end
  return w.text(), state
end

return M
