-- Target definitions of the engine's programming-job tests: one serial board programmed by one loader, and
-- a simulated C29 chip behind a JTAG configuration for the GDB server.
local RAZ = {}

function RAZ.registerChips(db)
    local chip = db:newChip()
    chip:setArchitecture("c28x", 1, true)
    chip:setCsm(2, 4)
    local bank = chip:addFlash(16, 8, 0):addBank("B0")
    bank:addSector("S0", {0x80000, 0x80FFF}, false)
    bank:addSector("S1", {0x81000, 0x81FFF}, false)
    db:addChip("F28", chip)

    local sim = db:newChip()
    sim:setArchitecture("29h850", 1, true)
    sim:addRam("RAM", {0x0, 0xFFFF})
    sim:addFlash(16, 16, 0):addBank("B0"):addSector("S0", {0x10000, 0x1FFFF}, false)
    db:addChip("Sim29", sim)
end

function RAZ.registerTargets(db)
    local target = db:newTarget("F28")
    target:addGlobalData("com_if", "serial")
    -- "Board B1": the head of the banner that building the image writes.
    target:addGlobalData("bannerhead64", "Qm9hcmQgQjE=")
    target:addTopLevelLoader(db:newLoader("XblLoader", 0))
    db:addTarget("Board_serial", target)

    local sim = db:newTarget("Sim29")
    sim:addGlobalData("com_if", "jtag")
    sim:addTopLevelLoader(db:newLoader("XblLoader", 0))
    db:addTarget("Sim_JTAG", sim)
end

return RAZ
