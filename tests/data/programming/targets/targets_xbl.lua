-- Target definitions of the programming runs against the XBL target simulator: one board programmed by the
-- XBL serial loader (one baud rate, and a variant with two), and the simulator that plays its target.
local RAZ = {}

-- The unlock key of the board; the simulator accepts any.
local key = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F}

function RAZ.registerChips(db)
    local chip = db:newChip()
    chip:setArchitecture("c28x", 1, true)
    chip:setCsm(2, 4)
    local bank = chip:addFlash(16, 8, 0):addBank("B0")
    bank:addSector("S0", {0x80000, 0x80FFF}, false)
    bank:addSector("S1", {0x81000, 0x81FFF}, false)
    bank:addSector("S2", {0x82000, 0x82FFF}, false)
    bank:addSector("S3", {0x83000, 0x83FFF}, false)
    db:addChip("F28XBL", chip)
end

local function board(db, name, rates)
    local target = db:newTarget("F28XBL")
    target:addGlobalData("com_if", "serial")
    -- Erase exactly the sectors the image touches.
    target:addGlobalData("smart_sector", true)
    target:addGlobalData("target_access", {module = "DefaultTargetAccess", params = {key = key}})
    local loader = db:newLoader("XblLoader", 0)
    loader["settings"] = {mode = "xbl", do_unlock = true, baudrate = rates}
    target:addTopLevelLoader(loader)
    db:addTarget(name, target)
end

function RAZ.registerTargets(db)
    board(db, "XblBoard_serial", {115200})
    board(db, "XblBoardTwoRates_serial", {115200, 460800})

    local simulator = db:newTarget("F28XBL")
    simulator:addGlobalData("com_if", "serial")
    local tester = db:newLoader("XblTester", 0)
    tester["settings"] = {baudrate = {115200}}
    simulator:addTopLevelLoader(tester)
    db:addTarget("XblTarget_serial", simulator)
end

return RAZ
