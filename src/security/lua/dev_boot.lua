-- Boot-mode peripheral sets and the named peripheral groups.
local M = {}

local flash = { "ERR_AGG_REGS", "ESM_CPU1_REGS", "IPC_CPU1_SEND_REGS_HSM_CH0", "IPC_CPU1_SEND_REGS_HSM_CH1",
                "HSM_MAILBOX" }

local function extend(base, more)
  local set = {}
  for _, name in ipairs(base) do set[#set + 1] = name end
  for _, name in ipairs(more) do set[#set + 1] = name end
  return set
end

local ram = { "ERR_AGG_REGS", "ESM_CPU1_REGS" }
local parallel = extend(flash, { "GPIO_DATA_REGS" })
local mcan = extend(flash, { "PER_CFG_REGS_WD_REGS", "GPIO_DATA_REGS", "MCANA_MSGRAM", "MCANA_REGS", "DCC1_REGS" })
local i2c = extend(flash, { "PER_CFG_REGS_WD_REGS", "GPIO_DATA_REGS", "I2CA_REGS" })
local spi = extend(flash, { "PER_CFG_REGS_WD_REGS", "GPIO_DATA_REGS", "SPIA_REGS" })
local uart = extend(flash, { "PER_CFG_REGS_WD_REGS", "GPIO_DATA_REGS", "UARTA_REGS" })

-- Boot-mode code (two upper-case hexadecimal digits) -> the peripherals LINK1 needs to boot that way.
M.boot_peripherals = {
  ["03"] = flash,
  ["05"] = ram, ["25"] = ram,
  ["00"] = parallel, ["20"] = parallel,
  ["04"] = {},
}
for _, code in ipairs({ "02", "22", "42", "62", "08", "48", "28", "68" }) do M.boot_peripherals[code] = mcan end
for _, code in ipairs({ "07", "27", "47", "67" }) do M.boot_peripherals[code] = i2c end
for _, code in ipairs({ "06", "26", "46", "66" }) do M.boot_peripherals[code] = spi end
for _, code in ipairs({ "01", "21", "41", "61", "81" }) do M.boot_peripherals[code] = uart end

M.link2_required = { "CPU_SYS_REGS", "PER_CFG_REGS_WD_REGS", "DCC1_REGS", "ERR_AGG_REGS", "ESM_CPU1_REGS",
                     "ESM_CPU2_REGS", "ESM_CPU3_REGS", "ESM_SYS_REGS", "ESM_SAFETY_AGG_REGS" }

M.groups = {
  link2_required = M.link2_required,
  hsm_flasher = { "HSM_MAILBOX", "IPC_CPU1_SEND_REGS_HSM_CH0", "IPC_CPU1_SEND_REGS_HSM_CH1",
                  "IPC_CPU1_RECV_REGS_HSM_CH0", "IPC_CPU1_RECV_REGS_HSM_CH1" },
  crypto = { "DTHE_REGS", "CRC_S_REGS", "CRC_P_REGS", "SHA_S_REGS", "SHA_P_REGS", "AES_S_REGS", "AES_P_REGS",
             "SM4_REGS", "SM3_REGS", "TRNG_REGS", "PKA_REGS" },
}

-- "@crypto, @hsm_flasher, @link2_required"
function M.group_names_text()
  local names = {}
  for name in pairs(M.groups) do names[#names + 1] = "@" .. name end
  table.sort(names)
  return table.concat(names, ", ")
end

return M
