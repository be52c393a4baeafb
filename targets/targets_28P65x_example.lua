-- An example target file for a C28x device: the F28P65x parts F28P650DK9, DK8, DK7, DK6, SK7 and SK6 reached
-- over JTAG, the configuration "28P650DK9,DK8,DK7,DK6,SK7,SK6_JTAG" that tvx-gdb-server serves to GDB. It is
-- a model for the target file of another C28x device (copied to ~/tvx under a name of the form
-- targets_<name>.lua and edited there).
--
-- What the GDB server takes from it: 16-bit addressable units, the RAM and flash of the memory map that GDB
-- is given, and the interface "jtag". The RAM is the M0, M1 and LS0-LS7 blocks that C28x devices of this
-- class share; the flash is five banks of 128 sectors of 1K words from 0x80000, programmed in 128-bit
-- blocks. Check both against the data sheet of the part at hand: a part with less flash than this has less
-- in its memory map too. The configuration's one loader places an image in RAM through the probe and starts
-- it; it programs no flash, and this file defines no flash kernel for it.
local RAZ = {}

local DEVICE = "28P650DK9,DK8,DK7,DK6,SK7,SK6"
local FLASH_BASE = 0x80000
local BANKS = 5
local SECTORS_PER_BANK = 128
local SECTOR_WORDS = 0x400

function RAZ.registerChips(db)
    local chip = db:newChip()
    chip:setArchitecture("c28x", 2, true)
    chip:addRam("M0", { 0x0000, 0x03FF })
    chip:addRam("M1", { 0x0400, 0x07FF })
    chip:addRam("LS0-LS7", { 0x8000, 0xBFFF })
    -- Alignment and block size in bytes: 128 bits.
    local flash = chip:addFlash(16, 16, 0)
    for bank = 0, BANKS - 1 do
        local sectors = flash:addBank(string.format("BANK%d", bank))
        for sector = 0, SECTORS_PER_BANK - 1 do
            local start = FLASH_BASE + (bank * SECTORS_PER_BANK + sector) * SECTOR_WORDS
            sectors:addSector(string.format("B%dS%d", bank, sector), { start, start + SECTOR_WORDS - 1 }, false)
        end
    end
    db:addChip(DEVICE, chip)
end

function RAZ.registerTargets(db)
    local target = db:newTarget(DEVICE)
    target:addGlobalData("com_if", "jtag")
    target:addTopLevelLoader(db:newLoader("EmuLoader", 0))
    db:addTarget(DEVICE .. "_JTAG", target)
end

return RAZ
