-- Target definitions of the programming runs against the UDS target simulator over a CAN bus: one board
-- programmed by the UDS loader (in the current form, in the older generation's form, and with a key the
-- simulator does not hold), and the simulator that plays its target.
local RAZ = {}

-- The unlock key that the board and the simulator share, and another one.
local key = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F}
local otherKey = {0x0F, 0xFE, 0xED, 0xDC, 0xCB, 0xBA, 0xA9, 0x98, 0x87, 0x76, 0x65, 0x54, 0x43, 0x32, 0x21, 0x10}
-- The same key as the older generation wrote it: 16-bit values, high byte first.
local legacyKeys = {0x1021, 0x3243, 0x5465, 0x7687, 0x98A9, 0xBACB, 0xDCED, 0xFE0F}

-- The loader sends on 0x7E0 and hears 0x7E8; the simulator the other way round.
local loaderIds = {rxid = {id = 0x7E8, isext = false}, txid = {id = 0x7E0, isext = false}}
local simulatorIds = {rxid = {id = 0x7E0, isext = false}, txid = {id = 0x7E8, isext = false}}

function RAZ.registerChips(db)
    local chip = db:newChip()
    chip:setArchitecture("c28x", 1, true)
    chip:setCsm(2, 4)
    local bank = chip:addFlash(16, 8, 0):addBank("B0")
    bank:addSector("S0", {0x80000, 0x80FFF}, false)
    bank:addSector("S1", {0x81000, 0x81FFF}, false)
    bank:addSector("S2", {0x82000, 0x82FFF}, false)
    bank:addSector("S3", {0x83000, 0x83FFF}, false)
    db:addChip("F28UDS", chip)
end

local function settings(ids)
    return {baudrate = {500000}, rxid = ids.rxid, txid = ids.txid}
end

local function board(db, name, boardKey)
    local target = db:newTarget("F28UDS")
    target:addGlobalData("com_if", "can")
    target:addGlobalData("smart_sector", true)
    target:addGlobalData("target_access", {module = "DefaultTargetAccess", params = {key = boardKey}})
    local loader = db:newLoader("XcblLoader", 0)
    loader["settings"] = settings(loaderIds)
    target:addTopLevelLoader(loader)
    db:addTarget(name, target)
end

-- The older generation kept the CAN addresses, the bit rate and the key in the global data.
local function legacyGlobal(target)
    target:addGlobalData("com_if", "can")
    target:addGlobalData("smart_sector", true)
    target:addGlobalData("baudrate", "500000")
    target:addGlobalData("target_address", "0x7E0")
    target:addGlobalData("source_address", "0x7E8")
    target:addGlobalData("keys", legacyKeys)
end

function RAZ.registerTargets(db)
    board(db, "UdsBoard_can", key)
    board(db, "UdsBoardOtherKey_can", otherKey)

    local simulator = db:newTarget("F28UDS")
    simulator:addGlobalData("com_if", "can")
    simulator:addGlobalData("target_access", {module = "DefaultTargetAccess", params = {key = key}})
    local tester = db:newLoader("XcblTester", 0)
    tester["settings"] = settings(simulatorIds)
    simulator:addTopLevelLoader(tester)
    db:addTarget("UdsTarget_can", simulator)

    local legacyBoard = db:newTarget("F28UDS")
    legacyGlobal(legacyBoard)
    legacyBoard:addTopLevelLoader(db:newLoader("JAVA.UDSEncryptedProgramLoader", 0))
    db:addTarget("UdsBoardLegacy_can", legacyBoard)
end

return RAZ
