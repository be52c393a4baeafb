-- Link ids and the boot peripherals of a core. Region placement builds on these.
local dev_boot = require("dev_boot")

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

return M
