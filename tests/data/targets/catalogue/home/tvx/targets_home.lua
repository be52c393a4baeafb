-- The user's own definitions, read before the shared targets directory: a chip and one configuration.
local RAZ = {}

function RAZ.registerChips(db)
    local chip = db:newChip()
    chip:setArchitecture("c28x", 1, true)
    chip:addFlash(16, 8, 0):addBank("B0"):addSector("S0", {0x80000, 0x80FFF}, false)
    db:addChip("HOMECHIP", chip)
end

function RAZ.registerTargets(db)
    local target = db:newTarget("HOMECHIP")
    target:addGlobalData("com_if", "jtag")
    target:addTopLevelLoader(db:newLoader("xbl", 0))
    db:addTarget("home_jtag", target)
end

return RAZ
