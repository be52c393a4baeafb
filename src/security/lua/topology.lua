-- The bit encodings of the APR rows and the update-owner words, and the STACK/LINK topology bytes.
local dev_ssu = require("dev_ssu")

local M = {
  ACCESS_NONE = 0,
  ACCESS_RD = 1,
  ACCESS_RW = 3,
  -- Configuration word of a row not in use: LINKID 2 with DISABLE.
  APR_FILL_DISABLED = 0x0042,
}

-- ACCESS word from a map of link id to access code: the code at bit 2 x id, truncated to 32 bits.
function M.encode_access(map)
  local word = 0
  for id, code in pairs(map or {}) do
    word = word | ((code & 3) << (2 * id))
  end
  return word & 0xFFFFFFFF
end

-- LINKID bits 0..3, DISABLE bit 6, XE bit 7, APILINK bits 8..11, APILINKE bit 14.
function M.encode_apr_cfg(apr)
  local word = (apr.linkid or 0) & 0xF
  if apr.disable then word = word | 0x40 end
  if apr.xe then word = word | 0x80 end
  word = word | (((apr.apilink or 0) & 0xF) << 8)
  if apr.apilinke then word = word | 0x4000 end
  return word
end

local function u32(value)
  return string.pack("<I4", value & 0xFFFFFFFF)
end

-- The 16 bytes of a used row: start with LOCK, end with COMMIT, ACCESS, two zero bytes, configuration.
function M.apr_row(apr)
  local word0 = (apr.start & 0xFFFFF000) | (apr.lock and 1 or 0)
  local word1 = (apr["end"] & 0xFFFFF000) | (apr.commit and 1 or 0)
  return u32(word0) .. u32(word1) .. u32(apr.access or 0) .. "\0\0" .. string.pack("<I2", M.encode_apr_cfg(apr))
end

-- The 16 bytes of a row not in use, with LOCK and COMMIT when the rows not in use are locked or committed.
function M.fill_row(lock, commit)
  return u32(lock and 1 or 0) .. u32(commit and 1 or 0) .. u32(0) .. "\0\0"
      .. string.pack("<I2", M.APR_FILL_DISABLED)
end

-- Writes `apr` as row bytes into the byte list `buffer` (one byte value per entry, 1-based) at the 0-based
-- `offset`.
function M.write_apr(buffer, offset, apr)
  local row = M.apr_row(apr)
  for i = 1, #row do buffer[offset + i] = row:byte(i) end
end

-- LINK bits 0..3, CPU bits 8..10, UPDATE_EN bits 12..15 (0xC enabled, 0x3 not).
function M.update_word(owner)
  owner = owner or {}
  local link = owner.link
  local number
  if math.type(link) == "integer" then
    number = link
  elseif link == "None" then
    number = 0
  elseif link == nil then
    number = 1
  else
    number = tonumber(tostring(link):match("%d+")) or 1
  end
  local cpu = dev_ssu.cpu_code[owner.cpu or "CPU1"] or 1
  local enable = owner.enable ~= false and 0xC or 0x3
  return (number & 0xF) | ((cpu & 0x7) << 8) | (enable << 12)
end

return M
