-- The SECCFG block layout: byte offsets of every field, the APR table geometry and the CRC regions.
-- The checker states the same layout as constants; a test keeps the two in agreement.
return {
  SIZE = 2048,

  APR_BASE = 0x000,
  APR_STRIDE = 16,
  NUM_APR_PHYSICAL = 96,
  NUM_APR_LOGICAL = 64,
  APR_ACCESS_OFFSET = 8,
  APR_CONFIG_OFFSET = 14,

  NUM_STACK = 5, -- STACK3..STACK7
  NUM_LINK = 13, -- LINK3..LINK15

  WEPROT_CODE = 0x668,
  WEPROT_DATA = 0x66C,
  WEPROT_FLC = { flc1_b0 = 0x670, flc1_b2 = 0x680, flc2_b0 = 0x690, flc2_b2 = 0x6A0 },
  WEPROT_FLC_NAMES = { "flc1_b0", "flc1_b2", "flc2_b0", "flc2_b2" },
  WEPROT_FLC_LOCK_OFFSET = 6,
  WEPROT_FLC_COMMIT_OFFSET = 7,
  WEPROT_FLC_B_OFFSET = 8,

  ZONE_CFG = 0x6B8, -- ZONE1_CFG; ZONE2_CFG and ZONE3_CFG follow
  SECCFG_UPDATE_CFG = 0x6BE,

  PW = {
    zone1_pdbg = 0x6C0, zone1_fdbg = 0x6E0,
    zone2_pdbg = 0x700, zone2_fdbg = 0x720,
    zone3_pdbg = 0x740, zone3_fdbg = 0x760,
    c29 = 0x780,
  },
  PW_NAMES = { "zone1_pdbg", "zone1_fdbg", "zone2_pdbg", "zone2_fdbg", "zone3_pdbg", "zone3_fdbg", "c29" },
  PW_SLOT = 32,
  PW_BYTES = 16,

  DEBUG_CFG = 0x7A0,
  DEBUG_CFG_LOCK = 0x7A2,
  DEBUG_CFG_COMMIT = 0x7A3,
  HSM_LOCKOUT = 0x7A4,
  ENABLE_XTAL = 0x7A5,
  BOOTPIN_CONFIG = 0x7A8,
  BOOTPIN_CONFIG_KEY = 0x7AB,
  LPOST_EN = 0x7AC,
  ERROR_STS_PIN = 0x7AD,
  BOOT_LOADER_LOCK = 0x7AE,
  MPOST_EN = 0x7AF,
  EMU_BOOTEN = 0x7B1,
  RAMOPEN_LOCK = 0x7B2,
  RAMOPEN_COMMIT = 0x7B3,
  SECT_STATUS = 0x7B8,
  SECT_UPDATE_CTR = 0x7C0,
  BOOTDEF_LOW = 0x7C8,
  BOOTDEF_HIGH = 0x7CC,
  STACK_CFG = 0x7D3,
  LINK_CFG = 0x7DB,
  SECCFG_FORMAT_VER = 0x7F0,
  SECCFG_CRC = 0x7F4,
  SSU_MODE = 0x7F8,
  UPP_REVISION = 0x7FC,

  -- Half-open [start, end): the passwords and the CRC field itself are outside.
  CRC_REGIONS = { { 0x000, 0x6C0 }, { 0x7A0, 0x7F4 }, { 0x7F8, 0x800 } },
}
