-- Peripheral register blocks of the F29H850TU: name, start and exclusive end, in ascending start order.
-- The same map serves every part of the device roster.
local M = {}

local KB = 0x400
local list = {}

-- A run of blocks of equal size that follow each other without gap.
local function run(names, start, size)
  size = size or 4 * KB
  for _, name in ipairs(names) do
    list[#list + 1] = { name = name, start = start, ["end"] = start + size }
    start = start + size
  end
end

-- prefix .. i .. suffix for i = first..last.
local function numbered(prefix, first, last, suffix)
  local names = {}
  for i = first, last do names[#names + 1] = prefix .. i .. (suffix or "") end
  return names
end

local function lettered(prefix, letters, suffix)
  local names = {}
  for i = 1, #letters do names[#names + 1] = prefix .. letters:sub(i, i) .. suffix end
  return names
end

run({ "CPU_SYS_REGS" }, 0x30200000)
run({ "PER_CFG_REGS_WD_REGS" }, 0x30208000)
run(numbered("CPUTIMER", 0, 2, "_REGS"), 0x30218000)
run({ "IPC_CPU1_SEND_REGS_CPU2_CH0_CH1", "IPC_CPU1_SEND_REGS_CPU2_CH2_CH3", "IPC_CPU1_SEND_REGS_CPU3_CH0_CH1",
      "IPC_CPU1_SEND_REGS_CPU3_CH2_CH3" }, 0x30220000)
run({ "IPC_CPU1_SEND_REGS_HSM_CH0", "IPC_CPU1_SEND_REGS_HSM_CH1", "IPC_CPU2_SEND_REGS_CPU1_CH0_CH1",
      "IPC_CPU2_SEND_REGS_CPU1_CH2_CH3", "IPC_CPU2_SEND_REGS_CPU3_CH0_CH1", "IPC_CPU2_SEND_REGS_CPU3_CH2_CH3" },
    0x30226000)
run({ "IPC_CPU2_SEND_REGS_HSM_CH0", "IPC_CPU2_SEND_REGS_HSM_CH1", "IPC_CPU3_SEND_REGS_CPU1_CH0_CH1",
      "IPC_CPU3_SEND_REGS_CPU1_CH2_CH3", "IPC_CPU3_SEND_REGS_CPU2_CH0_CH1", "IPC_CPU3_SEND_REGS_CPU2_CH2_CH3" },
    0x3022E000)
run({ "IPC_CPU3_SEND_REGS_HSM_CH0", "IPC_CPU3_SEND_REGS_HSM_CH1" }, 0x30236000)
run({ "IPC_CPU1_RECV_REGS_CPU2_CH0_CH1", "IPC_CPU1_RECV_REGS_CPU2_CH2_CH3", "IPC_CPU1_RECV_REGS_CPU3_CH0_CH1",
      "IPC_CPU1_RECV_REGS_CPU3_CH2_CH3" }, 0x30240000)
run({ "IPC_CPU1_RECV_REGS_HSM_CH0", "IPC_CPU1_RECV_REGS_HSM_CH1", "IPC_CPU2_RECV_REGS_CPU1_CH0_CH1",
      "IPC_CPU2_RECV_REGS_CPU1_CH2_CH3", "IPC_CPU2_RECV_REGS_CPU3_CH0_CH1", "IPC_CPU2_RECV_REGS_CPU3_CH2_CH3" },
    0x30246000)
run({ "IPC_CPU2_RECV_REGS_HSM_CH0", "IPC_CPU2_RECV_REGS_HSM_CH1", "IPC_CPU3_RECV_REGS_CPU1_CH0_CH1",
      "IPC_CPU3_RECV_REGS_CPU1_CH2_CH3", "IPC_CPU3_RECV_REGS_CPU2_CH0_CH1", "IPC_CPU3_RECV_REGS_CPU2_CH2_CH3" },
    0x3024E000)
run({ "IPC_CPU3_RECV_REGS_HSM_CH0", "IPC_CPU3_RECV_REGS_HSM_CH1" }, 0x30256000)
run({ "GPIO_DATA_REGS", "GPIO_DATA_READ_REGS" }, 0x30268000)
run({ "XINT_REGS" }, 0x30270000)
run({ "DTHE_REGS", "CRC_S_REGS", "CRC_P_REGS" }, 0x30280000)
run({ "SHA_S_REGS", "SHA_P_REGS", "AES_S_REGS", "AES_P_REGS", "SM4_REGS", "SM3_REGS", "TRNG_REGS" }, 0x30284000)
run({ "PKA_REGS" }, 0x30290000, 16 * KB)
run({ "HSM_MAILBOX" }, 0x302C0000, 8 * KB)
run({ "ECAT_REGS" }, 0x30380000)
run({ "ECAT_RAM" }, 0x30381000, 16 * KB)
run({ "ESC_REGS" }, 0x30388000)
run({ "ECAT_RAM_DIRECT" }, 0x303A1000, 16 * KB)
run(lettered("ADC", "ABCDE", "_RESULT_REGS"), 0x303C0000)
run({ "EMIF_CFG_REGS" }, 0x30800000)
run(numbered("RTDMA1_CH", 1, 10, "_REGS"), 0x60000000)
run(numbered("RTDMA2_CH", 1, 10, "_REGS"), 0x60010000)
for i, letter in ipairs({ "A", "B", "C", "D", "E", "F" }) do
  local base = 0x60020000 + (i - 1) * 0x8000
  run({ "MCAN" .. letter .. "_MSGRAM" }, base)
  run({ "MCAN" .. letter .. "_REGS" }, base + 0x4000)
end
run({ "LINA_REGS", "LINB_REGS" }, 0x60060000)
run(numbered("SENT", 1, 6, "_REGS"), 0x60068000)
run(lettered("UART", "ABCDEF", "_REGS"), 0x60070000, 8 * KB)
run(numbered("DCC", 1, 3, "_REGS"), 0x60080000)
run({ "ERR_AGG_REGS" }, 0x6008C000)
run({ "ESM_CPU1_REGS", "ESM_CPU2_REGS", "ESM_CPU3_REGS" }, 0x60090000)
run({ "ESM_SYS_REGS", "ESM_SAFETY_AGG_REGS" }, 0x6009F000)
run({ "WADI1_CONFIG_REGS", "WADI1_OPER_SSS_REGS", "WADI2_CONFIG_REGS", "WADI2_OPER_SSS_REGS" }, 0x600B0000)
run(numbered("OUTXBAR", 1, 16, "_FLAG_REGS"), 0x600C0000)
run({ "INPUTXBARFLAGS_REGS" }, 0x600E0000)
run({ "CPU1_DLT_FIFO_REGS", "CPU2_DLT_FIFO_REGS", "CPU3_DLT_FIFO_REGS" }, 0x600F8000, 8 * KB)
run(numbered("EPWM", 1, 18, "_REGS"), 0x70000000)
run(numbered("HRPWMCAL", 1, 3, "_REGS"), 0x70080000)
run(numbered("EQEP", 1, 6, "_REGS"), 0x70088000)
run(numbered("SDFM", 1, 4, "_REGS"), 0x70090000)
run(lettered("ADC", "ABCDE", "_REGS"), 0x700A0000)
run({ "ADC_SAFETY_CHECKER1_REGS" }, 0x700B0000)
-- CHECKER2 starts where CHECKER1 does and spans 8 kB, overlapping it.
run({ "ADC_SAFETY_CHECKER2_REGS" }, 0x700B0000, 8 * KB)
run(numbered("ADC_SAFETY_CHECKER", 3, 10, "_REGS"), 0x700B2000)
run(numbered("ADC_SAFECHECK_INTEVT", 1, 3, "_REGS"), 0x700C0000)
run({ "ADC_GLOBAL_SOC_REGS" }, 0x700C8000)
run({ "DACA_REGS", "DACB_REGS" }, 0x700D0000)
run(numbered("CMPSS", 1, 12, "_REGS"), 0x700E0000)
run(numbered("ECAP", 1, 6, "_REGS"), 0x70100000)
run(numbered("CLB", 1, 6, "_REGS"), 0x70120000)
run({ "PMBUSA_REGS" }, 0x70148000)
run({ "I2CA_REGS", "I2CB_REGS" }, 0x70150000)
run(lettered("SPI", "ABCDE", "_REGS"), 0x70158000)
run(lettered("FSITX", "ABCD", "_REGS"), 0x70180000)
run(lettered("FSIRX", "ABCD", "_REGS"), 0x70188000)
run({ "EPG_REGS" }, 0x701C0000)

M.list = list
M.by_name = {}
for _, entry in ipairs(list) do M.by_name[entry.name] = entry end

return M
