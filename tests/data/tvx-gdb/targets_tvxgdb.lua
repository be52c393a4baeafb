-- Target definitions of the tvx-gdb program's tests: simulated chips behind JTAG configurations.
local RAZ = {}

function RAZ.registerChips(db)
    -- One-byte units (a C29 type): RAM at 0x0000-0xFFFF, flash at 0x10000-0x1FFFF.
    local c29 = db:newChip()
    c29:setArchitecture("29h850", 1, true)
    c29:addRam("RAM", {0x0, 0xFFFF})
    c29:addFlash(16, 16, 0):addBank("B0"):addSector("S0", {0x10000, 0x1FFFF}, false)
    db:addChip("Sim29", c29)

    -- Two-byte units (a C28x type): RAM at 0x0000-0x7FFF, flash at 0x8000-0x8FFF.
    local c28 = db:newChip()
    c28:setArchitecture("c28x", 2, true)
    c28:addRam("M0", {0x0, 0x7FFF})
    c28:addFlash(16, 8, 0):addBank("B0"):addSector("S0", {0x8000, 0x8FFF}, false)
    db:addChip("Sim28", c28)

    -- One-byte units and a flash without a block size, which no memory map can describe: its server
    -- offers none.
    local bare = db:newChip()
    bare:setArchitecture("29h850", 1, true)
    bare:addRam("RAM", {0x0, 0xFFFF})
    bare:addFlash(16, 0, 0):addBank("B0"):addSector("S0", {0x10000, 0x1FFFF}, false)
    db:addChip("Bare29", bare)
end

local function addTarget(db, name, chip)
    local target = db:newTarget(chip)
    target:addGlobalData("com_if", "jtag")
    target:addTopLevelLoader(db:newLoader("xbl", 0))
    db:addTarget(name, target)
end

function RAZ.registerTargets(db)
    addTarget(db, "Sim29_JTAG", "Sim29")
    addTarget(db, "Sim28_JTAG", "Sim28")
    addTarget(db, "Bare29_JTAG", "Bare29")
end

return RAZ
