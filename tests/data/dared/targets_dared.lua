-- Target configurations of the dared tests, staged in the tvx folder of a temporary HOME beside the
-- shipped targets folder: C2000 configurations on a chip with two banks of four sectors, a CRC range and
-- an OTP sector (serial, CAN and JTAG, whose keys and sector_mask are the engine's defaults for them), configurations whose data is
-- exactly their global data (no sector_mask or keys; a sector_mask without a first row; one of 70
-- sectors), and F29x configurations named after the shipped F29H85x chip, whose module checks the names,
-- on a cut-down chip of their own (JTAG with a debug_password, UART).
local DARED = {}

function DARED.registerChips(db)
    local chip = db:newChip()
    chip:setArchitecture("c28x", 1, true)
    chip:setCsm(2, 4)
    local flash = chip:addFlash(16, 8, 0)
    -- append_crc places the image's CRC behind the data of the first bank.
    flash.crc_range = {0x80000, 0x83FFF}
    local first = flash:addBank("A")
    local second = flash:addBank("B")
    for i = 0, 3 do
        first:addSector("A" .. i, {0x80000 + i * 0x1000, 0x80FFF + i * 0x1000}, false)
        second:addSector("B" .. i, {0x90000 + i * 0x1000, 0x90FFF + i * 0x1000}, false)
    end
    -- An OTP sector behind the second bank, which allow_otp opens.
    second:addSector("OTP", {0x98000, 0x983FF}, true)
    db:addChip("F28DARED", chip)

    -- An F29H85x chip cut down to what the packages need: 64 KiB of CPU1 flash behind its certificate
    -- area, and the per-CPU seccfg blocks as flash of their own (as the code-provisioning chips have them).
    local c29 = db:newChip()
    c29:setArchitecture("29h850", 1, true)
    c29:setDebugCores({ "CPU1", "CPU2", "CPU3" })
    local c29Flash = c29:addFlash(16, 16, 0)
    local cpu1 = c29Flash:addBank("CPU1")
    for i = 0, 15 do
        local start = 0x10000000 + i * 0x1000
        cpu1:addSector(string.format("C1S%d", i), {start, start + 0xFFF}, { otp = false, domain = "cpu1" })
    end
    local seccfg = c29Flash:addBank("SECCFG")
    for cpu = 1, 3 do
        local start = 0x10D80000 + (cpu - 1) * 0x800
        seccfg:addSector(string.format("CPU%d_SECCFG", cpu), {start, start + 0x7FF},
            { otp = false, domain = string.format("CPU%d_SECCFG", cpu) })
    end
    c29:addCertBlocks({ CPU1 = { 0x10000000, 0x10000FFF } })
    db:addChip("29DARED", c29)
end

local function c2000(db, comIf, loaderId)
    local target = db:newTarget("F28DARED")
    target:addGlobalData("com_if", comIf)
    target:addTopLevelLoader(db:newLoader(loaderId, 0))
    return target
end

-- A configuration whose data is its global data alone: the editor entry keeps the engine's defaults out.
local function exact(db, name, global)
    local target = c2000(db, "serial", "XblLoader")
    for key, value in pairs(global) do
        target:addGlobalData(key, value)
    end
    target:addEditorData("form", {id = "configuration", sections = {}})
    target:addEditorData("fields", {note = {label = "exact", type = "text"}})
    db:addTarget(name, target)
end

-- A device that runs the XBL kernel already: the package needs no flash kernel image.
local function f29x(db, comIf)
    local target = db:newTarget("29DARED")
    target:addGlobalData("com_if", comIf)
    target:addTopLevelLoader(db:newLoader("XblC29Loader", 0))
    return target
end

function DARED.registerTargets(db)
    db:addTarget("DaredC2000_serial", c2000(db, "serial", "XblLoader"))
    db:addTarget("DaredC2000_can", c2000(db, "can", "XcblLoader"))
    db:addTarget("DaredC2000_jtag", c2000(db, "jtag", "XblEmuLoader"))

    exact(db, "DaredBare_serial", {})
    exact(db, "DaredFlatMask_serial", {sector_mask = {true, false, true}})
    local wide = {}
    for i = 1, 70 do
        wide[i] = false
    end
    exact(db, "DaredWide_serial", {sector_mask = {wide}, smart_sector = true})

    local jtag = f29x(db, "jtag")
    jtag:addGlobalData("debug_password", "")
    db:addTarget("29H85xTU9,TU8-CPU1_DARED_JTAG", jtag)
    db:addTarget("29H85xTU9,TU8-CPU1_DARED_UART", f29x(db, "serial"))
end

return DARED
