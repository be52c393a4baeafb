-- SSU codes and the SECCFG CRC.
local M = {}

M.SSU_MODE = { [1] = 0x30, [2] = 0x0C, [3] = 0x03 }
M.cpu_code = { ["CPU-HSM"] = 0, CPU1 = 1, CPU2 = 2, CPU3 = 3 }
M.NUM_APR_PHYSICAL = 96

-- The reflected CRC-32 of polynomial 0xEDB88320.
local table32 = {}
for i = 0, 255 do
  local c = i
  for _ = 1, 8 do
    if c & 1 ~= 0 then c = 0xEDB88320 ~ (c >> 1) else c = c >> 1 end
  end
  table32[i] = c
end
M.CRC32_TABLE = table32

-- Runs the table CRC over the half-open byte ranges {start, end} (0-based) of `bytes`, from `state`,
-- without the final complement, so that one image's state can start the next image's CRC.
function M.crc32_update(state, bytes, regions)
  state = state & 0xFFFFFFFF
  for _, region in ipairs(regions) do
    local stop = math.min(region[2], #bytes)
    for i = region[1] + 1, stop do
      state = table32[(state ~ bytes:byte(i)) & 0xFF] ~ (state >> 8)
    end
  end
  return state & 0xFFFFFFFF
end

function M.crc32(bytes, regions)
  return ~M.crc32_update(0xFFFFFFFF, bytes, regions) & 0xFFFFFFFF
end

return M
