-- Target definitions of the catalogue tests: one configuration per form case, a chip that does not build,
-- and the generator module used by boards.xml and by defineTargets.
local RAZ = {}

function RAZ.addModule(db)
    db:addModule("gen", [[
local M = {}

local function flashChip(db, name)
    local chip = db:newChip()
    chip:setArchitecture("c28x", 1, true)
    chip:setCsm(2, 4)
    local bank = chip:addFlash(16, 8, 0):addBank("B0")
    bank:addSector("S0", {0x80000, 0x80FFF}, false)
    bank:addSector("S1", {0x81000, 0x81FFF}, false)
    db:addChip(name, chip)
end

function M.chip(db, args)
    flashChip(db, args.name)
end

function M.failingChip(db, args)
    error("no chip for " .. args.name)
end

function M.target(db, args)
    local target = db:newTarget("XCHIP")
    target:addGlobalData("com_if", args.port or "jtag")
    target:addTopLevelLoader(db:newLoader("xbl", 0))
    db:addTarget(args.name, target)
end

function M.extra(db, args)
    local target = db:newTarget("F28")
    target:addGlobalData("com_if", args.port)
    target:addTopLevelLoader(db:newLoader("xbl", 0))
    db:addTarget(args.name, target)
end

M.flashChip = flashChip
return M
]])
end

local function addTarget(db, name, chip, comIf, loaderIds, globals)
    local target = db:newTarget(chip)
    if comIf then
        target:addGlobalData("com_if", comIf)
    end
    for key, value in pairs(globals or {}) do
        target:addGlobalData(key, value)
    end
    target:addTopLevelLoader(db:newLoader(loaderIds[1], 0))
    for i = 2, #loaderIds do
        target:addNextLevelLoader(db:newLoader(loaderIds[i], 1))
    end
    db:addTarget(name, target)
end

function RAZ.registerChips(db)
    db.gen.flashChip(db, "F28")
    local noFlash = db:newChip()
    noFlash:setArchitecture("c28x", 1, true)
    noFlash:addRam("M0", {0, 0x7FF})
    db:addChip("NOFLASH", noFlash)
    -- No architecture: the module keeps it, the chip definition refuses it.
    db:addChip("BROKEN", db:newChip())
end

function RAZ.registerTargets(db)
    addTarget(db, "one_serial", "F28", "serial", {"xbl"})
    addTarget(db, "two_jtag", "F28", "jtag", {"xbl", "kernel"}, {crcmode = 1})
    addTarget(db, "uds_can", "F28", "can", {"UDSLoader"})
    addTarget(db, "xcbl_jtag", "F28", "jtag", {"MyXcblStage"})
    addTarget(db, "lower_jtag", "F28", "jtag", {"udsXCBL"})
    addTarget(db, "crctext_jtag", "F28", "jtag", {"xbl"}, {crcmode = "1", allow_otp = true})
    addTarget(db, "no_com", "F28", nil, {"xbl"}, {speed = 1})
    addTarget(db, "flashless", "NOFLASH", "jtag", {"xbl"})

    -- The module keeps a chip's last definition: LATE is valid when its target is added and broken after.
    db.gen.flashChip(db, "LATE")
    addTarget(db, "late_jtag", "LATE", "jtag", {"xbl"})
    db:addChip("LATE", db:newChip())

    -- A loader whose identifier is no text: the form cannot name the loader.
    local badId = db:newTarget("F28")
    badId:addGlobalData("com_if", "jtag")
    badId.loaders = { { loader = { id = 5 } } }
    db:addTarget("badid_jtag", badId)

    local editor = db:newTarget("F28")
    editor:addGlobalData("com_if", "jtag")
    editor:addEditorData("form", {id = "own"})
    editor:addTopLevelLoader(db:newLoader("xbl", 0))
    db:addTarget("editor_jtag", editor)
end

return RAZ
